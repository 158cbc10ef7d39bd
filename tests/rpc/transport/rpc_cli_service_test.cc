// RpcCliService: the response builders' mapping of stream and connection
// descriptions onto the introspection messages (tables of cases), and the
// service called through the generated stub over real connections:
// in-process against a transport with nothing in it (empty answers, the
// RPC500 line once per GetServices call and only then), and in a
// zyn_test_peer process over TCP and TLS, whose answers are checked against
// what this end and the peer itself see of the connection and its streams.
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "quorix/zyn/rpc/rpc_cli.zyn.h"
#include "rpc/connection/connection_info.h"
#include "rpc/connection/rpc_stream_info.h"
#include "rpc/transport/rpc_cli_service.h"
#include "rpc/wire/rpc_log.h"
#include "tests/logging/capture_log.h"
#include "tests/rpc/connection/connection_harness.h"
#include "tests/rpc/peer/echo_service.h"
#include "tests/rpc/peer/peer_node.h"
#include "tests/rpc/peer/peer_process.h"

namespace zyn::rpc {
namespace {

namespace pb = ::quorix::zyn::rpc;
namespace pbnet = ::quorix::zyn::net;
using peer::NamedService;
using peer::PeerNode;
using peer::PeerProcess;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using StreamMsg = pb::RpcStreamInfoMsg;

// The full names under which the services are announced. The same strings open channels, so a
// renamed service would fail both the name checks and OpenChannel.
constexpr const char* kEcho = "quorix.zyn.test.Echo";
constexpr const char* kCli = "quorix.zyn.rpc.RpcCliService";

// 00112233-4455-6677-8899-aabbccddeeff
constexpr boost::uuids::uuid kStreamId = {
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

// A file that can't be opened gives an empty string rather than an error, so a wrong path shows up
// later as a mismatch with the expected PEM text.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SHA-256 of the certificate's DER encoding, computed here rather than taken
// from the certificate object.
std::string DigestBytes(const zyn::net::X509CertificatePtr& certificate) {
  const std::string der = certificate->ToDerData();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest is raw binary and may hold zero bytes, so the string is built from pointer and
  // length; built from the pointer alone it would end at the first zero.
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Gives the first certificate in the test PEM file. The two-process test uses the same file on
// both ends.
zyn::net::X509CertificatePtr TestCertificate() {
  return zyn::net::X509Certificate::FromPemFileNew(testing::TestCertificate::Get().cert).at(0);
}

// What `fn` logs at the process level INFO.
template <class Fn>
std::string CaptureLog(Fn fn) {
  return ::zyn::logging::testing::CaptureLogAt(LibraryLogLevel::INFO, fn);
}

// Counts matches that don't overlap, because the search resumes behind each hit: "aa" occurs twice
// in "aaaa". `part` must not be empty, since the position would then never advance.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Cuts at commas and keeps the order: "s.C,s.A" gives {"s.C", "s.A"}. Empty text gives no parts at
// all, not one empty part, so it compares equal to an empty repeated field.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

// Copies a repeated field into a vector, so that it can be compared with == or a matcher against
// plain lists. Order is kept, which the order checks below rely on.
template <class Repeated>
std::vector<std::string> Strings(const Repeated& repeated) {
  return std::vector<std::string>(repeated.begin(), repeated.end());
}

// --- Stream descriptions ---

struct StreamCase {
  const char* name;
  // Side, state and priority are plain integers, not enums, so that a row can hold values outside
  // the enumerators, such as -1.
  int32_t side;
  int32_t state;
  int32_t priority;
  // For the three optional fields std::nullopt means absent, while an empty string or a zero is a
  // value that must arrive as present.
  std::optional<std::string> dst;
  std::optional<std::string> src;
  std::optional<uint32_t> target_conn_id;
  // The expected mapping is spelled out per row rather than computed, so the test doesn't repeat
  // the conversion it checks.
  StreamMsg::Side want_side;
  StreamMsg::State want_state;
};

// Sides 0, 1 and 2 map to client, forwarder and service, and states 0, 1 and 2 to opening, open
// and closed. The last two rows step just outside at 3 and -1 and must become OTHER. Priority 100
// must pass through as that number.
const StreamCase kStreamCases[] = {
    {"client_open_empty_dst", 0, 1, 64, std::string(), std::nullopt, std::nullopt, StreamMsg::SIDE_CLIENT,
     StreamMsg::STATE_OPEN},
    {"forwarder_opening_src_target", 1, 0, 127, std::nullopt, std::string("zyn://origin"), 9u,
     StreamMsg::SIDE_FORWARDER, StreamMsg::STATE_OPENING},
    {"service_closed", 2, 2, 32, std::string("service://a.B"), std::nullopt, std::nullopt, StreamMsg::SIDE_SERVICE,
     StreamMsg::STATE_CLOSED},
    {"past_the_end_target_zero", 3, 3, 96, std::nullopt, std::nullopt, 0u, StreamMsg::SIDE_OTHER,
     StreamMsg::STATE_OTHER},
    {"negative_odd_priority", -1, -1, 100, std::string("zyn://x"), std::string(""), std::nullopt, StreamMsg::SIDE_OTHER,
     StreamMsg::STATE_OTHER},
};

// Builds the description a row stands for. The service name is derived from the row's name, so
// each entry can be told from its neighbours, whereas the stream id is the same for all rows.
RpcStreamInfo StreamInfo(const StreamCase& c, uint32_t conn_id) {
  RpcStreamInfo info;
  info.id = kStreamId;
  info.priority = static_cast<RpcStreamPriority>(c.priority);
  info.service = std::string("svc.") + c.name;
  info.dst = c.dst;
  info.src = c.src;
  info.side = static_cast<RpcStreamSide>(c.side);
  info.state = static_cast<RpcStreamState>(c.state);
  info.conn_id = conn_id;
  info.target_conn_id = c.target_conn_id;
  return info;
}

TEST(RpcCliStreamsRspBuilderTest, MapsEveryDescriptionInOrder) {
  pb::RpcStreamsRspMsg response;
  // The builder writes into `response`, which must therefore outlive it. Each call appends one
  // entry, so one builder serves the whole table.
  const RpcCliService::StreamsRspBuilder builder(response);
  // Connection ids run from 100 to 104, one per row, so an entry that was swapped or repeated is
  // caught by its conn_id.
  for (size_t i = 0; i < std::size(kStreamCases); ++i) builder(StreamInfo(kStreamCases[i], 100 + i));

  ASSERT_EQ(response.streams_size(), static_cast<int>(std::size(kStreamCases)));
  for (size_t i = 0; i < std::size(kStreamCases); ++i) {
    const StreamCase& c = kStreamCases[i];
    SCOPED_TRACE(c.name);
    const StreamMsg& s = response.streams(static_cast<int>(i));
    EXPECT_EQ(s.id(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(s.priority(), static_cast<uint32_t>(c.priority));
    EXPECT_EQ(s.service(), std::string("svc.") + c.name);
    EXPECT_EQ(s.side(), c.want_side);
    EXPECT_EQ(s.state(), c.want_state);
    EXPECT_EQ(s.conn_id(), 100 + i);
    // Presence is compared before the value, because the getter of an absent field returns the
    // default: an absent dst and an empty one would both read as "".
    ASSERT_EQ(s.has_dst(), c.dst.has_value());
    if (c.dst) {
      EXPECT_EQ(s.dst(), *c.dst);
    }
    ASSERT_EQ(s.has_src(), c.src.has_value());
    if (c.src) {
      EXPECT_EQ(s.src(), *c.src);
    }
    ASSERT_EQ(s.has_target_conn_id(), c.target_conn_id.has_value());
    if (c.target_conn_id) {
      EXPECT_EQ(s.target_conn_id(), *c.target_conn_id);
    }
  }

  // Presence survives the wire: an empty dst is not an absent one.
  pb::RpcStreamsRspMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(response.SerializeAsString()));
  // Row 0 has an empty dst, row 1 none, and row 3 a target_conn_id of 0. Empty and zero are the
  // values that a field without presence tracking would lose in serialization.
  EXPECT_TRUE(parsed.streams(0).has_dst());
  EXPECT_FALSE(parsed.streams(1).has_dst());
  EXPECT_TRUE(parsed.streams(3).has_target_conn_id());
}

// --- Connection descriptions ---

struct ConnectionCase {
  const char* name;
  // Ids and services are listed unsorted in the cases, so that a builder that sorted them would
  // fail.
  std::vector<std::string> ids;
  std::vector<std::string> services;
  const char* endpoint;  // "" for none
  // `local` and `remote` follow the rule of `endpoint`: "" means that the message must not carry
  // the field.
  const char* local;
  const char* remote;
  bool certificate;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own; it exists to bind ConnectionCase as the parameter type.
class RpcCliConnectionsRspBuilderTest : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(RpcCliConnectionsRspBuilderTest, MapsTheDescription) {
  const ConnectionCase& c = GetParam();
  ConnectionInfo info;
  // The connection id 41 and the network id 7 differ on purpose, so a builder that mixed up the
  // two would be noticed.
  info.id = 41;
  info.priority = CONNECTION_PRIORITY_HIGH;
  info.remote_endpoint_ids = c.ids;
  info.remote_services = c.services;
  info.net_info.id = 7;
  info.net_info.direction = zyn::net::ConnectionDirection::ACCEPTED;
  info.net_info.endpoint = zyn::net::Endpoint(c.endpoint);
  info.net_info.local_endpoint = zyn::net::Endpoint(c.local);
  info.net_info.remote_endpoint = zyn::net::Endpoint(c.remote);
  // Declared outside the branch because the digest check at the end needs it again. It stays null
  // in cases without a certificate, where that check is skipped.
  zyn::net::X509CertificatePtr certificate;
  if (c.certificate) {
    certificate = TestCertificate();
    info.net_info.peer_authentication = zyn::net::PeerAuthentication(certificate);
  }

  pb::RpcConnectionsRspMsg response;
  // A temporary builder is enough, as the result lives in `response` and not in the builder.
  RpcCliService::ConnectionsRspBuilder{response}(info);
  // Through the wire, as a caller reads it.
  pb::RpcConnectionsRspMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(response.SerializeAsString()));
  ASSERT_EQ(parsed.connections_size(), 1);
  const pb::RpcConnectionInfoMsg& m = parsed.connections(0);

  EXPECT_EQ(m.id(), 41u);
  // ElementsAreArray compares position by position: {"node-z", "node-a"} must come back in just
  // that order.
  EXPECT_THAT(Strings(m.remote_endpoint_ids()), ElementsAreArray(c.ids));
  EXPECT_THAT(Strings(m.remote_services()), ElementsAreArray(c.services));
  ASSERT_TRUE(m.has_net());
  EXPECT_EQ(m.net().id(), 7u);
  // The description was given a direction above, yet the message is expected to leave it unset.
  EXPECT_FALSE(m.net().has_direction());
  // `got` refers into `parsed`, which outlives the array. For an absent endpoint the getter
  // returns the default instance, whose uri is empty, so the uri comparison holds for "" as well.
  struct {
    const char* want;
    bool has;
    const pbnet::EndpointMsg& got;
  } endpoints[] = {{c.endpoint, m.net().has_endpoint(), m.net().endpoint()},
                   {c.local, m.net().has_local_endpoint(), m.net().local_endpoint()},
                   {c.remote, m.net().has_remote_endpoint(), m.net().remote_endpoint()}};
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.want);
    // A non-empty expectation demands the field and "" forbids it. For "unix_socket" that means
    // endpoint and local endpoint present, remote endpoint absent.
    EXPECT_EQ(e.has, *e.want != '\0');
    EXPECT_EQ(e.got.uri(), e.want);
  }
  ASSERT_EQ(m.net().has_peer_authentication(), c.certificate);
  if (c.certificate) {
    const pbnet::X509Msg& x509 = m.net().peer_authentication().certificate();
    // Compared with the file's entire text, so the test file must hold this one certificate and
    // nothing around it.
    EXPECT_EQ(x509.pem(), FileText(testing::TestCertificate::Get().cert));
    EXPECT_EQ(x509.sha256_digest(), DigestBytes(certificate));
    // The certificate travels as PEM plus SHA-256 digest; the DER form and the SHA-1 digest stay
    // unset.
    EXPECT_FALSE(x509.has_der());
    EXPECT_FALSE(x509.has_sha1_digest());
  }
}

// The lambda turns each case's name into the test's suffix. GoogleTest requires such names to be
// unique and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcCliConnectionsRspBuilderTest,
    ::testing::Values(ConnectionCase{"nothing_announced_no_endpoints", {}, {}, "", "", "", false},
                      ConnectionCase{"two_ids_three_services",
                                     {"node-z", "node-a"},
                                     {"s.C", "s.A", "s.B"},
                                     "ssl://hub.example:443",
                                     "tcp://10.0.0.1:40000",
                                     "tcp://10.0.0.2:443",
                                     false},
                      ConnectionCase{"accepted_without_endpoint_with_certificate",
                                     {"peer"},
                                     {},
                                     "",
                                     "tcp://127.0.0.1:2080",
                                     "tcp://127.0.0.1:51234",
                                     true},
                      ConnectionCase{
                          "unix_socket", {}, {"s.Only"}, "unix:///run/x.sock", "unix:///run/x.sock", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcCliPeerAuthenticationTest, CertificateAndDigestAreEachSetOnlyWhenPresent) {
  const zyn::net::X509CertificatePtr certificate = TestCertificate();
  zyn::net::Sha256Digest digest{};
  // A made-up digest of 0xe0, 0xe1 and so on up to 0xff (0xe0 + 31). It isn't computed from the
  // certificate, so the case "both" shows that the digest passed in is the one copied.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xe0 + i);
  const std::string digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  struct Case {
    const char* name;
    bool certificate;
    bool digest;
  } cases[] = {
      {"neither", false, false}, {"certificate_only", true, false}, {"digest_only", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbnet::NetConnectionInfoMsg net;
    // The explicit std::optional is needed because a plain digest and std::nullopt have no common
    // type for the conditional operator.
    RpcCliService::FillPeerAuthentication(c.certificate ? certificate : nullptr,
                                          c.digest ? std::optional<zyn::net::Sha256Digest>(digest) : std::nullopt,
                                          &net);
    // With neither part given, the message must lack peer_authentication altogether instead of
    // carrying an empty one.
    ASSERT_EQ(net.has_peer_authentication(), c.certificate || c.digest);
    if (!net.has_peer_authentication()) continue;
    // The digest is stored inside the certificate message, so that message must exist even when a
    // digest is all there is.
    ASSERT_TRUE(net.peer_authentication().has_certificate());
    const pbnet::X509Msg& x509 = net.peer_authentication().certificate();
    EXPECT_EQ(x509.has_pem(), c.certificate);
    if (c.certificate) {
      EXPECT_EQ(x509.pem(), FileText(testing::TestCertificate::Get().cert));
    }
    EXPECT_EQ(x509.has_sha256_digest(), c.digest);
    if (c.digest) {
      EXPECT_EQ(x509.sha256_digest(), digest_bytes);
    }
  }
}

// --- Calls through the generated stub ---

template <class Response>
struct Reply {
  bool finished = false;  // false: the deadline passed first
  // Meaningful once `finished` is true; until then it is just a default-constructed value.
  Status status;
  std::vector<Response> responses;
};

// Observes one call and deletes itself after CallStatus, its last
// operation, so that a call that outlives a failed wait touches no freed
// memory.
template <class Response>
class ReplyObserver final : public CallObserver<Response> {
 public:
  // Owned jointly by the observer and the waiting Call. If the wait times out, Call drops its
  // share while the observer's keeps the mutex and the reply alive for a late answer.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    Reply<Response> reply;
  };
  explicit ReplyObserver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Stores a copy without waking the waiter, which waits for the final status and not for single
  // messages.
  void Next(const Response& response) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->reply.responses.push_back(response);
  }
  void CallStatus(const Status& status) override {
    {
      // The inner scope releases the mutex before `delete this`. That may drop the last reference
      // to Shared, and a lock still held would then unlock a destroyed mutex.
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->reply.status = status;
      shared_->reply.finished = true;
    }
    // Must precede the delete, as the condition variable is reached through a member. The waiter
    // may already have returned, but this observer's share still keeps the variable alive.
    shared_->cv.notify_all();
    // Requires that the observer was created with new, and that nothing touches it after this
    // call.
    delete this;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Blocking calls of the introspection service on one channel.
class CliClient {
 public:
  CliClient(const std::string& endpoint, std::shared_ptr<RpcChannel> channel)
      : stub_("rpc-cli-test", endpoint, ClientContext(), std::move(channel)) {}

  // The lambda starts the call on the stub and Call supplies the observer and the waiting. The two
  // methods below work the same way.
  Reply<pb::RpcServicesRspMsg> GetServices() {
    return Call<pb::RpcServicesRspMsg>([&](auto* o) { return stub_.GetServices(pb::RpcServicesReqMsg(), o); });
  }
  Reply<pb::RpcStreamsRspMsg> GetStreams() {
    return Call<pb::RpcStreamsRspMsg>([&](auto* o) { return stub_.GetStreams(pb::RpcStreamsReqMsg(), o); });
  }
  Reply<pb::RpcConnectionsRspMsg> GetConnections() {
    return Call<pb::RpcConnectionsRspMsg>([&](auto* o) { return stub_.GetConnections(pb::RpcConnectionsReqMsg(), o); });
  }

 private:
  // Turns an asynchronous call into a blocking one: `start` gets a new observer and reports
  // whether the call began. If it did, the observer frees itself; if not, it is freed here.
  template <class Response, class Start>
  static Reply<Response> Call(Start start) {
    auto shared = std::make_shared<typename ReplyObserver<Response>::Shared>();
    auto* observer = new ReplyObserver<Response>(shared);
    if (!start(static_cast<CallObserver<Response>*>(observer))) {
      delete observer;  // no call was made, so the observer is never called
      // `finished` is false here too, so Answered reports a call that never started in the same
      // words as one that timed out.
      return Reply<Response>{};
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The predicate is checked before the first wait, so an answer that arrived before the lock
    // was taken isn't missed. After a timeout the reply is returned with `finished` still false.
    shared->cv.wait_for(lock, testing::kDeadline, [&] { return shared->reply.finished; });
    // The copy is made while the lock is still held, so a late Next or CallStatus can't change the
    // reply halfway through.
    return shared->reply;
  }

  pb::RpcCliService::Stub stub_;
};

// A unary answer that arrived with SUCCESS and exactly one message.
template <class Response>
::testing::AssertionResult Answered(const Reply<Response>& reply) {
  // Tested first, because the status of an unfinished reply says nothing about the call.
  if (!reply.finished) return ::testing::AssertionFailure() << "no answer before the deadline";
  if (!reply.status.ok()) return ::testing::AssertionFailure() << reply.status.ToString();
  if (reply.responses.size() != 1) {
    return ::testing::AssertionFailure() << reply.responses.size() << " response messages";
  }
  return ::testing::AssertionSuccess();
}

PeerNode::Options NodeOptions(const std::string& name, std::vector<std::string> ids = {}) {
  PeerNode::Options options;
  options.name = name;
  options.endpoint_ids = std::move(ids);
  // The two-process test matches this by starting its peer with --no-keepalive.
  options.connection.keepalive.enabled = false;
  return options;
}

TEST(RpcCliServiceCallTest, EmptyTransportAnswersEmptyListsAndLogsOnlyForServices) {
  // The service describes `described`, which holds nothing until the end,
  // and is served by `server`.
  NamedService late("late.Service");
  PeerNode described(NodeOptions("described"));
  // `cli` reads the transport of `described` but is registered with `server`. An answer describing
  // `server` would list at least this service, so empty lists show that the right transport is
  // read. Locals are destroyed in reverse: `server` before `cli`, `cli` before `described`,
  // `described` before `late`.
  RpcCliService cli(described.transport());
  PeerNode server(NodeOptions("server"));
  ASSERT_TRUE(server.RegisterService(cli.service()).ok());
  const zyn::net::Endpoint bound = server.Listen(testing::UnixSocketUri());
  PeerNode client(NodeOptions("client"));
  std::string error;
  auto connection = client.Connect(bound, &error);
  ASSERT_TRUE(connection) << error;
  // The service announces itself under its full name.
  EXPECT_THAT(connection->remote_services(), UnorderedElementsAre(kCli));
  auto channel = client.OpenChannel(connection, kCli, &error);
  ASSERT_TRUE(channel) << error;
  CliClient caller(bound.uri(), channel);

  const std::string no_service = "ZynRpcCli: no rpc service running";
  // Declared outside the lambda, so that the replies can be checked after the capture has ended.
  Reply<pb::RpcServicesRspMsg> first, second;
  // Two calls tell a line logged per call from one logged just the first time. Both block until
  // answered or timed out, so they run inside the capture.
  const std::string services_log = CaptureLog([&] {
    first = caller.GetServices();
    second = caller.GetServices();
  });
  for (const auto* reply : {&first, &second}) {
    ASSERT_TRUE(Answered(*reply));
    EXPECT_EQ(reply->responses[0].services_size(), 0);
  }
  EXPECT_EQ(CountOf(services_log, no_service), 2u) << services_log;
  // Counting the code as well as the text shows that no other RPC500 line was logged beside the
  // two expected.
  EXPECT_EQ(CountOf(services_log, "RPC500"), 2u) << services_log;

  Reply<pb::RpcConnectionsRspMsg> connections;
  Reply<pb::RpcStreamsRspMsg> streams;
  // These answers are empty too, but an empty list of connections or streams must not be logged.
  const std::string quiet_log = CaptureLog([&] {
    connections = caller.GetConnections();
    streams = caller.GetStreams();
  });
  ASSERT_TRUE(Answered(connections));
  EXPECT_EQ(connections.responses[0].connections_size(), 0);
  ASSERT_TRUE(Answered(streams));
  EXPECT_EQ(streams.responses[0].streams_size(), 0);
  // Looks for the bare prefix, which is wider than the message above, so any line containing it
  // fails the test.
  EXPECT_EQ(quiet_log.find("ZynRpcCli"), std::string::npos) << quiet_log;

  // Once a service is registered it is listed and nothing is logged.
  ASSERT_TRUE(described.RegisterService(&late).ok());
  // `late` was registered after `cli` was built and had already answered, so the list has to be
  // read anew on each call.
  Reply<pb::RpcServicesRspMsg> listed;
  const std::string listed_log = CaptureLog([&] { listed = caller.GetServices(); });
  ASSERT_TRUE(Answered(listed));
  EXPECT_THAT(Strings(listed.responses[0].services()), ElementsAreArray({"late.Service"}));
  EXPECT_EQ(listed_log.find(no_service), std::string::npos) << listed_log;
}

// --- Against zyn_test_peer in another process ---

enum class Net { TCP, TLS };

void PrintTo(Net net, std::ostream* os) { *os << (net == Net::TLS ? "tls" : "tcp"); }

class RpcCliServiceTwoProcessTest : public ::testing::TestWithParam<Net> {};

// "connected <id> version=<v> ids=<..> services=<..> format=<..>" as a map
// from key to value ("id" for the id).
std::map<std::string, std::string> ParseConnected(const std::string& line) {
  // "connected 5 version=1 ids=b,a services=s.C format=x" becomes id "5", version "1", ids "b,a"
  // and services "s.C". Everything from " format=" on is cut off; without that text find gives
  // npos and the whole line is kept.
  std::map<std::string, std::string> fields;
  std::istringstream in(line.substr(0, line.find(" format=")));
  std::string word;
  in >> word >> fields["id"];
  while (in >> word) {
    // Splits at the first '=', so "ids=" yields an empty value, which Split turns into an empty
    // list. A word without '=' would map to itself, since npos + 1 wraps to 0.
    const size_t eq = word.find('=');
    fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

TEST_P(RpcCliServiceTwoProcessTest, DescribesThePeersServicesConnectionAndStreams) {
  const bool tls = GetParam() == Net::TLS;
  const auto& cert = testing::TestCertificate::Get();
  // Port 0 lets the system choose a free port. The peer's "listening" line then tells which one it
  // got, so the test can't connect before reading it.
  std::vector<std::string> argv = {ZYN_TEST_PEER_PATH, "--listen",      tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0",
                                   "--no-keepalive",   "--rpc-cli",     "--service",
                                   "extra.One",        "--endpoint-id", "peer-a"};
  // One certificate serves as identity and as CA on both ends. The client's certificate as seen by
  // the peer is therefore this same file, which the TLS checks below use.
  if (tls) argv.insert(argv.end(), {"--cert", cert.cert, "--key", cert.key, "--ca", cert.cert});
  PeerProcess peer(argv);
  const auto listening = peer.WaitFor("listening ");
  ASSERT_TRUE(listening);
  const zyn::net::Endpoint bound(listening->substr(std::string("listening ").size()));

  // Declared before `client`, so that they are destroyed after the node they are registered with.
  NamedService c("s.C"), a("s.A"), b("s.B");
  PeerNode client(NodeOptions("rpc-cli-client", {"client-b", "client-a"}));
  for (NamedService* service : {&c, &a, &b}) ASSERT_TRUE(client.RegisterService(service).ok());
  if (tls) client.UseTls(cert.cert, cert.key, cert.cert);
  std::string error;
  auto connection = client.Connect(bound, &error);
  ASSERT_TRUE(connection) << error;
  const auto connected = peer.WaitFor("connected ");
  ASSERT_TRUE(connected);
  // Not const, because operator[] is used on it. A missing key reads as "", which makes a
  // comparison fail rather than throw.
  auto seen = ParseConnected(*connected);  // the peer's own view of this connection

  // No call is made on this channel. It is opened so that GetStreams has a second stream to
  // describe.
  auto echo = client.OpenChannel(connection, kEcho, &error);
  ASSERT_TRUE(echo) << error;
  auto channel = client.OpenChannel(connection, kCli, &error);
  ASSERT_TRUE(channel) << error;
  CliClient caller(bound.uri(), channel);

  // Services: what the peer registered, in the order it announced them.
  const auto services = caller.GetServices();
  ASSERT_TRUE(Answered(services));
  const std::vector<std::string> names = Strings(services.responses[0].services());
  EXPECT_THAT(names, UnorderedElementsAre(kEcho, kCli, "extra.One"));
  // The matcher above checks which names are there, this line their order.
  EXPECT_EQ(names, connection->remote_services());

  // Connections: this one, as the peer sees it.
  const auto connections = caller.GetConnections();
  ASSERT_TRUE(Answered(connections));
  ASSERT_EQ(connections.responses[0].connections_size(), 1);
  const pb::RpcConnectionInfoMsg& m = connections.responses[0].connections(0);
  // Compared with the id the peer printed, not with this end's, since the answer describes the
  // peer's side of the connection.
  EXPECT_EQ(std::to_string(m.id()), seen["id"]);
  EXPECT_THAT(Strings(m.remote_endpoint_ids()), UnorderedElementsAre("client-b", "client-a"));
  EXPECT_EQ(Strings(m.remote_endpoint_ids()), Split(seen["ids"])) << *connected;
  EXPECT_THAT(Strings(m.remote_services()), UnorderedElementsAre("s.C", "s.A", "s.B"));
  EXPECT_EQ(Strings(m.remote_services()), Split(seen["services"])) << *connected;
  const ConnectionInfo mine = connection->GetInfo();
  ASSERT_TRUE(m.net().has_local_endpoint());
  ASSERT_TRUE(m.net().has_remote_endpoint());
  // The two ends mirror each other: if the client at port 51234 is connected to port 2080, the
  // peer reports 2080 as local and 51234 as remote.
  EXPECT_EQ(m.net().local_endpoint().uri(), mine.net_info.remote_endpoint.uri());
  EXPECT_EQ(m.net().remote_endpoint().uri(), mine.net_info.local_endpoint.uri());
  ASSERT_EQ(m.net().has_peer_authentication(), tls);
  if (tls) {
    const pbnet::X509Msg& x509 = m.net().peer_authentication().certificate();
    EXPECT_EQ(x509.pem(), FileText(cert.cert));
    EXPECT_EQ(x509.sha256_digest(), DigestBytes(TestCertificate()));
  }

  // Streams: the Echo stream and the one carrying these calls, both served
  // by the peer on this connection.
  const auto streams = caller.GetStreams();
  ASSERT_TRUE(Answered(streams));
  const auto& list = streams.responses[0].streams();
  // With exactly two entries, finding both ids below also proves that no other stream was listed.
  ASSERT_EQ(list.size(), 2);
  for (const auto& [mine_channel, service] : {std::pair{echo, kEcho}, std::pair{channel, kCli}}) {
    SCOPED_TRACE(service);
    const RpcStreamInfo info = mine_channel->GetInfo();
    const std::string id = boost::uuids::to_string(info.id);
    // Looked up by id, which both ends share, so the order of the list doesn't matter.
    const auto it = std::find_if(list.begin(), list.end(), [&](const StreamMsg& s) { return s.id() == id; });
    ASSERT_NE(it, list.end()) << "no stream " << id;
    EXPECT_EQ(it->service(), service);
    // Seen from the peer, which serves both streams; the client's own description isn't what is
    // compared here.
    EXPECT_EQ(it->side(), StreamMsg::SIDE_SERVICE);
    EXPECT_EQ(it->state(), StreamMsg::STATE_OPEN);
    EXPECT_EQ(it->priority(), static_cast<uint32_t>(info.priority));
    EXPECT_EQ(std::to_string(it->conn_id()), seen["id"]);
    // Both streams carry a dst, while src and target_conn_id must be absent and not merely empty
    // or zero.
    EXPECT_TRUE(it->has_dst());
    EXPECT_FALSE(it->has_src());
    EXPECT_FALSE(it->has_target_conn_id());
  }

  // Closing first lets the peer report "closed" before Finish collects its exit code, and 0
  // confirms that it ended normally.
  client.RunSync([&] { connection->Close(CloseReason::CLOSED_BY_USER); });
  EXPECT_TRUE(peer.WaitFor("closed "));
  EXPECT_EQ(peer.Finish(), 0);
}

// Runs the whole test once per network, with "tcp" or "tls" as the suffix of its name.
INSTANTIATE_TEST_SUITE_P(Networks, RpcCliServiceTwoProcessTest, ::testing::Values(Net::TCP, Net::TLS),
                         [](const auto& info) { return info.param == Net::TLS ? "tls" : "tcp"; });

}  // namespace
}  // namespace zyn::rpc
