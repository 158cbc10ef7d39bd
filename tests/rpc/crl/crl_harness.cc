/*
 * Supplies the working parts of the revocation tests: certificates made with the openssl command,
 * a clock moved by hand, a TLS peer in a process of its own, and a node that runs the manager
 * under test. The node installs a process-wide watcher that hands connection notices to the
 * manager and notes refusals. Connections and their close reasons are collected under one mutex,
 * by the loop and the test thread alike, and the wait functions read them from there. Timers that
 * fall due are posted to the node's dispatcher, so the clock must be attached before one does. The
 * node's destructor takes this apart in a fixed order.
 */
#include "tests/rpc/crl/crl_harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "platform/net/approved_tls.h"
#include "platform/net/rsa_private_key.h"
#include "platform/net/security_context.h"
#include "platform/net/x509_certificate.h"
#include "platform/runtime/run_and_wait.h"
#include "rpc/connection/zyn_rpc_connection_watcher.h"
#include "rpc/wire/rpc_log.h"

namespace zyn::rpc::testing {

using zyn::net::testing::RunCommand;

// --- CrlPki -------------------------------------------------------------------

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The -nodes option leaves the private keys unencrypted, so they load without a passphrase.
const char* kKeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

// The instance is created on first use and never deleted, so the certificates are shared by all
// tests of the process.
CrlPki& CrlPki::Get() {
  static CrlPki* pki = new CrlPki();
  return *pki;
}

CrlPki::CrlPki() {
  // The destructor never runs for the shared instance, so the directory has to be removed by an
  // exit hook.
  temp_.RemoveAtExit();
  const std::string& d = temp_.path();
  ca_key_ = d + "/ca.key";
  ca_cert_ = d + "/ca.pem";
  RunCommand(std::string("openssl req -x509 ") + kKeyOptions + " -keyout " + ca_key_ + " -out " + ca_cert_ +
             " -days 30 -subj '/CN=Crl Test CA'");
}

// A file that cannot be opened reads as an empty string.
std::string CrlPki::Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const CrlPki::Files& CrlPki::node() { return Peer("watched-node"); }

const CrlPki::Files& CrlPki::hub() { return Peer("trust-hub"); }

// Makes a certificate signed by the test CA on the first call for a name and returns the same
// files afterwards. The name becomes part of file paths and of a quoted command argument, so it
// must hold no slash or quote. The lock is held while openssl runs, so that two callers cannot
// create the same files or use the CA's serial file at once.
const CrlPki::Files& CrlPki::Peer(const std::string& cn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(cn);
  if (it != files_.end()) return it->second;
  const std::string base = temp_.path() + "/" + cn;
  RunCommand(std::string("openssl req -new ") + kKeyOptions + " -keyout " + base + ".key -out " + base +
             ".csr -subj '/CN=" + cn + "'");
  WriteFile(base + ".ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n");
  RunCommand("openssl x509 -req -in " + base + ".csr -CA " + ca_cert_ + " -CAkey " + ca_key_ +
             " -CAcreateserial -out " + base + ".leaf.pem -days 30 -extfile " + base + ".ext");
  // The leaf comes first and the CA second, the order in which a chain is presented. A Peer chain
  // therefore has two certificates, a self-signed one only one.
  WriteFile(base + ".pem", Read(base + ".leaf.pem") + Read(ca_cert_));
  return files_[cn] = Files{base + ".pem", base + ".key", base + ".leaf.pem"};
}

// Shares its table with Peer, so the first call for a name settles its kind and its lifetime; a
// later call with other days gets the existing files.
const CrlPki::Files& CrlPki::SelfSigned(const std::string& cn, int days) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(cn);
  if (it != files_.end()) return it->second;
  const std::string base = temp_.path() + "/" + cn;
  RunCommand(std::string("openssl req -x509 ") + kKeyOptions + " -keyout " + base + ".key -out " + base +
             ".pem -days " + std::to_string(days) + " -subj '/CN=" + cn +
             "' -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost'");
  // Remembered so that UseTls can add the certificate as a trust anchor, since the CA does not
  // vouch for it.
  self_signed_.push_back(base + ".pem");
  return files_[cn] = Files{base + ".pem", base + ".key", base + ".pem"};
}

std::vector<std::string> CrlPki::self_signed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return self_signed_;
}

// --- ManualTime -----------------------------------------------------------------

class ManualTime::Handle : public Timer {
 public:
  Handle(ManualTime& time, std::shared_ptr<Entry> entry) : time_(time), entry_(std::move(entry)) {}
  // Dropping the handle cancels the timer, so whoever schedules one must keep the handle. The
  // handle refers to the clock, which must outlive it.
  ~Handle() override { Cancel(); }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(time_.mutex_);
    // The entry is only marked here; FireDue drops it from the list on its next run.
    entry_->cancelled = true;
  }

 private:
  ManualTime& time_;
  std::shared_ptr<Entry> entry_;
};

ManualTime::ManualTime(int64_t start_ns) : now_(start_ns) {}

int64_t ManualTime::Now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

// A negative delay counts as zero, and such a timer is already due, so its callback is posted
// before this returns. At time 1000 a delay of -5 gives a due time of 1000.
TimerHandle ManualTime::Schedule(int64_t delay_ns, Callback callback, const TimerOptions&) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto entry = std::make_shared<Entry>(Entry{now_ + std::max<int64_t>(delay_ns, 0), std::move(callback)});
  entries_.push_back(entry);
  auto handle = std::make_shared<Handle>(*this, entry);
  FireDue(lock);
  return handle;
}

TimerHandle ManualTime::ScheduleRepeated(int64_t, Callback, const TimerOptions&) {
  // Not used by the manager: a handle that never fires.
  return std::make_shared<Handle>(*this, std::make_shared<Entry>(Entry{INT64_MAX, nullptr, true}));
}

void ManualTime::Advance(std::chrono::nanoseconds by) {
  std::unique_lock<std::mutex> lock(mutex_);
  now_ += by.count();
  FireDue(lock);
}

// Times are listed in the order of scheduling, not sorted. Cancelled entries are left out even
// while they are still in the list.
std::vector<int64_t> ManualTime::armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> due;
  for (const auto& e : entries_) {
    if (!e->cancelled) due.push_back(e->due);
  }
  return due;
}

// The caller must hold mutex_, which the parameter stands for. A timer due exactly now fires: at
// time 100, entries due at 90 and 100 are posted and one due at 150 is kept. Callbacks are posted
// in the order of scheduling, whatever their due times.
void ManualTime::FireDue(std::unique_lock<std::mutex>&) {
  std::vector<std::shared_ptr<Entry>> keep;
  for (auto& entry : entries_) {
    if (entry->cancelled) continue;
    if (entry->due > now_) {
      keep.push_back(entry);
      continue;
    }
    // Posted, never run inside Schedule or Advance; a handle dropped before
    // the task runs still stops it.
    std::shared_ptr<Entry> fired = entry;
    dispatcher_->Post([this, fired] {
      Callback callback;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fired->cancelled) return;
        // Marks the entry as used up, so that it cannot run a second time.
        fired->cancelled = true;
        callback = std::move(fired->callback);
      }
      // Runs without the lock, because a callback may schedule or cancel timers, which takes the
      // same mutex.
      callback();
    });
  }
  entries_.swap(keep);
}

// --- TlsPeer ----------------------------------------------------------------------

TlsPeer::TlsPeer(const CrlPki::Files& files)
    : process_({ZYN_TEST_PEER_PATH, "--listen", "ssl://127.0.0.1:0", "--cert", files.cert, "--key", files.key, "--ca",
                CrlPki::Get().ca_cert()}) {
  // Port 0 lets the system choose a free port, so the real endpoint is known only from the line
  // the peer prints.
  auto line = process_.WaitFor("listening ");
  if (!line) throw std::runtime_error("zyn_test_peer did not listen");
  endpoint_ = zyn::net::Endpoint(line->substr(std::string("listening ").size()));
}

// --- WatchedNode --------------------------------------------------------------------

// The process-wide watcher of the tests: passes every notice to the
// manager and notes the connections it refuses.
class WatchedNode::Forwarder : public ZynRpcConnectionWatcher {
 public:
  Forwarder(WatchedNode& node, std::shared_ptr<CrlMgr> crl) : node_(node), crl_(std::move(crl)) {}

  bool OnConnectionEstablished(const std::shared_ptr<RpcConnection>& connection, const std::string& endpoint,
                               uint32_t connection_id, const std::string& name,
                               const std::vector<zyn::net::X509CertificatePtr>& chain, CloseReason& reason) override {
    // The trust peers run in this process on providers of their own: the
    // connections they accept present the node's certificate and live on
    // their loops, past the node. Those, and the node's own connections to
    // them (the hub's certificate), are neither judged nor tracked here
    // (Connect tracks the node's).
    if (!chain.empty() && node_.unwatched_leaves_.count(chain.front()->ToPemData()) != 0) return true;
    // Tracked first: the manager may have it closed before Connect returns.
    node_.Track(connection);
    const bool keep = crl_->OnConnectionEstablished(connection, endpoint, connection_id, name, chain, reason);
    // Noted for Track, which looks the reason up when a connection has closed before a close
    // handler could be registered.
    if (!keep) node_.Refused(connection->id(), reason);
    return keep;
  }
  // Passed on without the certificate check made above, so the manager may hear of a close for a
  // connection it was never shown.
  void OnConnectionClosed(const std::shared_ptr<RpcConnection>& connection) override {
    crl_->OnConnectionClosed(connection);
  }

 private:
  WatchedNode& node_;
  const std::shared_ptr<CrlMgr> crl_;
};

WatchedNode::WatchedNode(CrlMgr::Options options, ManualTime* time) {
  // Filled before the watcher is installed and not changed afterwards, which is why the forwarder
  // reads it without a lock.
  for (const CrlPki::Files* files : {&CrlPki::Get().node(), &CrlPki::Get().hub()}) {
    unwatched_leaves_.insert(zyn::net::X509Certificate::FromPemFileNew(files->leaf).front()->ToPemData());
  }
  provider_ = std::make_unique<zyn::AsioZynProvider>("main");
  // Attached before the manager exists, since any timer that the manager sets is posted through
  // this dispatcher.
  if (time) time->Attach(&provider_->dispatcher());
  provider_->RunAsync();
  crl_ = std::make_shared<CrlMgr>(std::move(options));
  crl_->SetProvider(provider_.get());
  forwarder_ = std::make_shared<Forwarder>(*this, crl_);
  // Installed last, so that the first notice finds a manager that already has its provider.
  SetRpcConnectionWatcher(forwarder_);
}

void WatchedNode::Refused(uint32_t id, CloseReason reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[id] = reason;
}

WatchedNode::~WatchedNode() {
  // Removed first, so that no new notice starts while the rest is taken down.
  zyn::rpc::SetRpcConnectionWatcher(nullptr);
  crl_->Stop();
  std::weak_ptr<CrlMgr> weak = crl_;
  crl_.reset();
  // A notice task running on the loop may still hold the forwarder.
  std::weak_ptr<Forwarder> weak_forwarder = forwarder_;
  forwarder_.reset();
  // The forwarder owns a reference to the manager, so the manager cannot go away before it does.
  WaitUntil([&] { return weak_forwarder.expired(); });
  // Callbacks running on the loop may hold the manager for a moment; it
  // must be gone before the provider.
  WaitUntil([&] { return weak.expired(); });
  provider_->Shutdown();
  provider_.reset();
}

void WatchedNode::RunSync(const std::function<void()>& fn) {
  if (!RunAndWait(provider_->dispatcher(), fn, std::chrono::steady_clock::now() + kWait)) {
    throw std::runtime_error("loop task timed out");
  }
}

void WatchedNode::UseTls() {
  CrlPki& pki = CrlPki::Get();
  const std::vector<std::string> anchors = pki.self_signed();
  // The count covers the CA and the self-signed certificates, and zero means that no context has
  // been set. Certificates are only ever added, so an equal count means an equal set: with two
  // self-signed ones it is 3, and a third causes a rebuild.
  if (trust_anchors_ != 0 && trust_anchors_ == anchors.size() + 1) return;
  zyn::net::NetSecurityContext::Builder b(zyn::net::TlsMethod::TLS, crypto::tls::APPROVED_TLS12_CIPHER_SUITES,
                                          crypto::tls::APPROVED_TLS13_CIPHER_SUITES, crypto::tls::APPROVED_TLS_CURVES);
  b.UsePrivateKey(zyn::net::RSAPrivateKey::FromPemFile(pki.node().key));
  b.UseCertificate(zyn::net::X509Certificate::FromPemFileNew(pki.node().cert));
  b.TrustStore_AddCertificate(zyn::net::X509Certificate::FromPemFileNew(pki.ca_cert()).front());
  for (const std::string& anchor : anchors) {
    b.TrustStore_AddCertificate(zyn::net::X509Certificate::FromPemFileNew(anchor).front());
  }
  provider_->net().security_manager().default_client_context(b.release());
  trust_anchors_ = anchors.size() + 1;
}

// Returns null when the transport reports an error, does not answer in time, or keeps handing out
// a closed connection past the deadline. A connection that the manager refuses is still returned,
// so that a test can wait for its close reason.
std::shared_ptr<RpcConnection> WatchedNode::Connect(const zyn::net::Endpoint& endpoint) {
  // Done before each TLS connection, because a test may have made a self-signed certificate since
  // the last one.
  if (endpoint.is_tls()) UseTls();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::shared_ptr<RpcConnection> connection;
  for (;;) {
    // The connections this node knew before asking: only one of those can
    // be a stale answer. A new connection is the answer whatever becomes of
    // it, also when the manager closes it at once.
    std::set<uint32_t> known;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      known = tracked_;
    }
    // Shared with the handler, which may still run after the wait below has given up and this
    // function has returned.
    auto answer = std::make_shared<std::promise<std::shared_ptr<Connection>>>();
    auto future = answer->get_future();
    provider_->rpc().transport().GetConnection(
        endpoint, [answer](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
          answer->set_value(ec ? nullptr : c);
        });
    if (future.wait_for(kWait) != std::future_status::ready) return nullptr;
    connection = std::dynamic_pointer_cast<RpcConnection>(future.get());
    if (!connection) return nullptr;
    // A known connection that has closed may be handed out until it has
    // left the transport's table: ask again for a new one.
    bool stale = false;
    if (known.count(connection->id()) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      stale = closed_.count(connection->id()) != 0 || connection->state() == RpcConnection::CONNECTION_STATE_CLOSED;
    }
    if (!stale) break;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::yield();
  }
  // Does nothing if the forwarder has tracked the connection already. It is needed for connections
  // to a hub, which the forwarder skips.
  Track(connection);
  return connection;
}

// Called from the loop through the forwarder and from Connect, in either order; the set lets only
// the first call for an id register a handler.
void WatchedNode::Track(const std::shared_ptr<RpcConnection>& connection) {
  const uint32_t id = connection->id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tracked_.insert(id).second) return;
    connections_.push_back(connection);
    // Registered with mutex_ held, and the handler takes the same mutex, so the handler must not
    // be run from inside this call.
    const bool registered = connection->RegisterOnClose([this, id](CloseReason reason) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_[id] = reason;
      }
      cv_.notify_all();
    });
    // Closed already: refused by the manager (noted before its close ran),
    // or lost for a reason of the transport's.
    if (!registered && closed_.count(id) == 0) {
      auto refused = refused_.find(id);
      // A refusal by the manager gives its own reason; any other early close is recorded as
      // UNKNOWN.
      closed_[id] = refused == refused_.end() ? CloseReason::UNKNOWN : refused->second;
    }
  }
  cv_.notify_all();
}

// Reasons stay recorded, so a close that came before this call is returned at once. The result is
// empty if the time runs out.
std::optional<CloseReason> WatchedNode::WaitClosed(const std::shared_ptr<RpcConnection>& connection,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return closed_.count(connection->id()) != 0; })) return std::nullopt;
  return closed_[connection->id()];
}

bool WatchedNode::closed(const std::shared_ptr<RpcConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_.count(connection->id()) != 0;
}

// Returns a copy taken from a snapshot of the manager's entries, so it does not follow later
// changes.
std::optional<CrlMgr::ConnEntry> WatchedNode::Entry(const std::shared_ptr<RpcConnection>& connection) {
  for (const auto& entry : crl_->Entries()) {
    if (entry.connection == connection) return entry;
  }
  return std::nullopt;
}

bool WatchedNode::WaitEntry(const std::shared_ptr<RpcConnection>& connection,
                            const std::function<bool(const CrlMgr::ConnEntry&)>& condition,
                            std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        auto entry = Entry(connection);
        // A connection without an entry counts as not there yet, so the condition is never called
        // without one.
        return entry && condition(*entry);
      },
      timeout);
}

// The caller reads the pass counter before the action it wants to observe: with since 5 and count
// 2, this succeeds once the counter reaches 7.
bool WatchedNode::WaitPasses(uint64_t since, uint64_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return crl_->passes() >= since + count; }, timeout);
}

}  // namespace zyn::rpc::testing
