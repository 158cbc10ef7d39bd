/*
 * Maintains the ccp session objects in cavedb and flushes the desired configuration types from it.
 * A full write replaces the stored sessions with ones built from the controller list, while the
 * maintenance and fqdn updates read the stored objects first and send their change from the read's
 * callback. Requests are asynchronous and their failures are logged rather than returned.
 * Callbacks that need client state reach Shared through a weak pointer, so an answer that comes
 * after destruction does nothing. The desired-configuration flush is the one request sent again,
 * through a timer guarded by the mutex in Shared.
 */
#include "proxy/ccp/cavedb_client.h"

#include <arpa/inet.h>

#include <cstring>

#include "proto/util/message_text.h"
#include "proxy/ccp/controller_config.h"
#include "proxy/ccp/log.h"
#include "services/cavedb/cave_db_client.h"

namespace zyn::ZynProxy {

namespace msg = quorix::zyn::cavedb;

namespace {

// The op that the fqdn patch sets in its mask for the address and the fqdn.
constexpr uint32_t kReplaceOp = 7;

// Packs the controller's 16 uuid bytes, most significant first, the same layout as UuidToMsg, so
// the halves can be compared with a uuid packed there.
msg::UuidMsg ControllerUuid(const CcpConfig& controller) {
  uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | controller.uuid[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | controller.uuid[i];
  msg::UuidMsg uuid;
  uuid.set_high(high);
  uuid.set_low(low);
  return uuid;
}

// The two arguments have different message types, so the halves are compared one by one.
bool SameUuid(const msg::UuidMsg& stored, const quorix::zyn::UuidMsg& given) {
  return stored.high() == given.high() && stored.low() == given.low();
}

// Builds one request with a single modify entry that holds one flush per type.
msg::ModifyRequestMsg FlushOf(const std::vector<uint32_t>& types) {
  msg::ModifyRequestMsg request;
  msg::ModifyMsg* change = request.add_modify();
  for (uint32_t type : types) change->add_flush()->set_type(type);
  return request;
}

// The session travels as serialized bytes inside a typed object, so the type set here is what
// tells a reader how to parse the data.
msg::ModifyRequestMsg PutOf(const msg::CcpSessionMsg& session) {
  msg::ModifyRequestMsg request;
  msg::TypedObjectMsg* object = request.add_modify()->mutable_put()->mutable_object();
  object->set_type(kCcpSessionObjectType);
  object->set_data(session.SerializeAsString());
  return request;
}

// A read that found nothing: a failure, no objects, or the one untyped
// object of an empty store.
bool EmptyRead(const std::vector<msg::TypedObjectMsg>& objects, const rpc::Status& status) {
  return !status.ok() || objects.empty() || (objects.size() == 1 && !objects[0].has_type());
}

}  // namespace

CavedbClientImpl::Shared::Shared(AsioZynProvider& provider, std::shared_ptr<cavedb::CaveDbClient> inner,
                                 std::function<bool()> ipv6)
    : timers(provider.timers()), client(std::move(inner)), ipv6_enabled(std::move(ipv6)) {}

CavedbClientImpl::CavedbClientImpl(AsioZynProvider& provider, const zyn::net::Endpoint& endpoint,
                                   std::function<bool()> ipv6_enabled)
    : shared_(std::make_shared<Shared>(
          provider, std::make_shared<cavedb::CaveDbClient>("zyn-proxy", endpoint, provider, nullptr, true, true, false),
          std::move(ipv6_enabled))) {
  shared_->client->StartAsync();
}

// Setting the flag and cancelling the timer under one lock closes the race with a flush answer on
// another thread: it either stored its timer before, which is cancelled here, or sees stopped and
// schedules none. The lock is released before shared_ itself is destroyed.
CavedbClientImpl::~CavedbClientImpl() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopped = true;
  if (shared_->retry_timer) shared_->retry_timer->Cancel();
  shared_->retry_timer.reset();
}

bool CavedbClientImpl::Echo(const std::string& text, EchoCallback callback) {
  return shared_->client->Echo(text, std::move(callback));
}

void CavedbClientImpl::RegisterStatusCallback(StatusCallback callback) {
  shared_->client->RegisterConnectionCallback(std::move(callback));
}

// Reads the ccp session objects and hands them to the callback with a live Shared. The callback is
// dropped when the owner is gone by then, so it must not be relied on for cleanup.
void CavedbClientImpl::RequestObjects(
    std::function<void(Shared&, const std::vector<msg::TypedObjectMsg>&, const rpc::Status&)> callback) {
  msg::ObjectRequestMsg request;
  request.set_type(kCcpSessionObjectType);
  const std::weak_ptr<Shared> weak = shared_;
  shared_->client->RequestObjects(
      {request},
      [weak, callback = std::move(callback)](const std::vector<msg::TypedObjectMsg>& objects,
                                             const rpc::Status& status) {
        if (auto shared = weak.lock()) callback(*shared, objects, status);
      },
      0);
}

void CavedbClientImpl::Send(Shared& shared, std::vector<msg::ModifyRequestMsg> requests, const char* what) {
  // The answer may come after this call has returned, so the callback owns a copy of the text
  // instead of the caller's pointer.
  const std::string name = what;
  shared.client->Modify(std::move(requests), [name](const rpc::Status& status) {
    if (!status.ok()) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("%s to cavedb failed: %s", name.c_str(), status.ToString().c_str());
    }
  });
}

uint32_t CavedbClientImpl::IsValidIpv4Address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0301").put("Invalid IP address %s", text.c_str());
    return 0;
  }
  return ntohl(address.s_addr);
}

// Returns the 16 raw address bytes in network order. Text that does not parse gives 16 zero bytes,
// the same value as "::", so the result has a fixed length in either case.
std::string CavedbClientImpl::IsValidIpv6Address(const std::string& text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
    ZYN_PROXY_LOG(LibraryLogLevel::ERROR).tag("PRX0301").put("Invalid IPv6 address %s", text.c_str());
    return std::string(16, '\0');
  }
  return std::string(reinterpret_cast<const char*>(&address), 16);
}

// Replaces the stored sessions with one per controller. The controller whose uuid equals ccp_uuid
// gets the given state and is marked current; the others are written as down. When none matches,
// all are down, and an empty controller list sends the flush alone.
void CavedbClientImpl::WriteCcpSession(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t reason,
                                       const std::vector<CcpConfig>& controllers) {
  std::vector<msg::ModifyRequestMsg> batch;
  // The flush goes first in the batch; placed after the puts it would delete the sessions just
  // written.
  batch.push_back(FlushOf({kCcpSessionObjectType}));
  // An empty std::function throws when called, hence the first test. The answer is taken once, so
  // the whole batch uses the same setting.
  const bool ipv6 = shared_->ipv6_enabled && shared_->ipv6_enabled();
  for (const CcpConfig& controller : controllers) {
    msg::CcpSessionMsg session;
    *session.mutable_controller_uuid() = ControllerUuid(controller);
    if (SameUuid(session.controller_uuid(), ccp_uuid)) {
      session.set_session_state(state);
      session.set_is_current_controller(true);
      // A zero reason leaves the field unset; otherwise the low 32 bits are stored.
      if (reason != 0) session.set_reason(static_cast<uint32_t>(reason));
    } else {
      session.set_session_state(kCcpSessionDown);
      session.set_is_current_controller(false);
    }
    // IPv6 is used only when the controller has a v6 name or server, so one with IPv4 settings
    // alone is still written with its IPv4 address. The configured server wins over the resolved
    // address: with just fqdn_v6 set, resolved_ipv6 is used.
    if (ipv6 && (!controller.fqdn_v6.empty() || !controller.server_v6.empty())) {
      session.set_fqdn(controller.fqdn_v6);
      session.mutable_address()->set_ipv6(
          IsValidIpv6Address(!controller.server_v6.empty() ? controller.server_v6 : controller.resolved_ipv6));
    } else {
      session.set_fqdn(controller.fqdn);
      session.mutable_address()->set_ipv4(
          IsValidIpv4Address(!controller.server.empty() ? controller.server : controller.resolved_ipv4));
    }
    session.set_port(controller.endpoint.port());
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("Write ccp session message to cavedb %s", zyn::proto::ToString(session).c_str());
    batch.push_back(PutOf(session));
  }
  Send(*shared_, std::move(batch), "Write of the ccp session");
}

void CavedbClientImpl::RequestCcpSession() { RequestObjects(&CavedbClientImpl::OnCcpSessionRead); }

void CavedbClientImpl::OnCcpSessionRead(Shared& shared, const std::vector<msg::TypedObjectMsg>& objects,
                                        const rpc::Status& status) {
  // Returning here also keeps the flush below from being sent after a failed read.
  if (EmptyRead(objects, status)) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Unable to get CCP session info from cavedb");
    return;
  }
  std::vector<msg::ModifyRequestMsg> batch;
  // The objects read are put back after this flush, so an object skipped in the loop is not
  // restored.
  batch.push_back(FlushOf({kCcpSessionObjectType}));
  for (const msg::TypedObjectMsg& object : objects) {
    msg::CcpSessionMsg session;
    // The type is checked before parsing, because bytes of another type could parse as a session
    // by chance.
    if (!object.has_type() || object.type() != kCcpSessionObjectType || !session.ParseFromString(object.data())) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Incorrect obj type found");
      continue;
    }
    // Only the state and reason are overwritten; the uuid, address, fqdn and port keep the values
    // that were read.
    session.set_session_state(kCcpSessionDown);
    session.set_reason(kCcpSessionReasonMaintenance);
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("Write ccp session message to cavedb %s", zyn::proto::ToString(session).c_str());
    batch.push_back(PutOf(session));
  }
  Send(shared, std::move(batch), "Maintenance rewrite of the ccp session");
}

void CavedbClientImpl::UpdateFqdn(std::vector<CcpConfig> controllers) {
  // The list is moved into the callback because the read is answered after this method may have
  // returned.
  RequestObjects([controllers = std::move(controllers)](Shared& shared, const std::vector<msg::TypedObjectMsg>& objects,
                                                        const rpc::Status& status) {
    PatchCcpSessionFqdn(shared, controllers, objects, status);
  });
}

// Sends one patch per controller. The objects read serve only as proof that cavedb holds something
// to patch; the new values come from the controllers.
void CavedbClientImpl::PatchCcpSessionFqdn(Shared& shared, const std::vector<CcpConfig>& controllers,
                                           const std::vector<msg::TypedObjectMsg>& objects, const rpc::Status& status) {
  if (!status.ok() || objects.empty()) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Unable to get CCP session info from cavedb");
    return;
  }
  // Together with the test above this is the condition of EmptyRead, split so that an empty store
  // gets its own log text.
  if (objects.size() == 1 && !objects[0].has_type()) {
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING).put("Unable to get CCP session info from cavedb - No objects found");
    return;
  }
  const bool ipv6 = shared.ipv6_enabled && shared.ipv6_enabled();
  std::vector<msg::ModifyRequestMsg> batch;
  for (const CcpConfig& controller : controllers) {
    msg::CcpSessionMsg session;
    // The mask names the address family written and the fqdn. Session state, reason and port are
    // neither set nor masked in this patch.
    msg::CcpSessionOpMsg mask;
    *session.mutable_controller_uuid() = ControllerUuid(controller);
    if (ipv6 && (!controller.server_v6.empty() || !controller.fqdn_v6.empty())) {
      session.mutable_address()->set_ipv6(
          IsValidIpv6Address(!controller.server_v6.empty() ? controller.server_v6 : controller.resolved_ipv6));
      session.set_fqdn(controller.fqdn_v6);
      mask.mutable_address()->mutable_ipv6()->set_op(kReplaceOp);
    } else {
      // The resolved address is tried whenever the configured one yields 0, so malformed text
      // falls back too, unlike in WriteCcpSession, where only an empty server does. An empty
      // server logs an invalid address before the fallback.
      uint32_t address = IsValidIpv4Address(controller.server);
      if (address == 0) address = IsValidIpv4Address(controller.resolved_ipv4);
      session.mutable_address()->set_ipv4(address);
      session.set_fqdn(controller.fqdn);
      mask.mutable_address()->mutable_ipv4()->set_op(kReplaceOp);
    }
    mask.mutable_fqdn()->set_op(kReplaceOp);
    ZYN_PROXY_LOG(LibraryLogLevel::INFO)
        .put("Write ccp patch message to cavedb for fqdn update %s", zyn::proto::ToString(session).c_str());
    msg::ModifyRequestMsg request;
    msg::PatchMsg* patch = request.add_modify()->mutable_patch();
    patch->set_type(kCcpSessionObjectType);
    // Mask and data are serialized separately and must describe the same fields, so a field added
    // to one needs its entry in the other.
    patch->set_op_mask(mask.SerializeAsString());
    patch->set_data(session.SerializeAsString());
    batch.push_back(std::move(request));
  }
  Send(shared, std::move(batch), "Fqdn patch of the ccp session");
}

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const std::vector<uint32_t>& CavedbClientImpl::DesiredConfigTypes() {
  static const std::vector<uint32_t> kTypes = {
      1,   127, 2,  29, 30, 5,  31, 130, 131, 16, 21, 7,  3,  105, 23,  22,  6,   8,   4,   32, 49, 27,  28,
      110, 143, 33, 34, 35, 42, 64, 70,  65,  71, 68, 69, 66, 72,  67,  63,  87,  86,  88,  90, 89, 92,  91,
      111, 135, 82, 50, 10, 11, 15, 51,  20,  12, 13, 14, 9,  136, 100, 101, 106, 103, 109, 61, 62, 128, 129};
  return kTypes;
}

// A status the database answered with (a batch is applied whole or not at
// all), or UNAVAILABLE from the client that could not send it, says the
// flush was not applied. The local codes (time-out, stream down, cancelled)
// mean a lost answer, which may hide an applied flush.
bool CavedbClientImpl::FlushRetryable(const rpc::Status& status) {
  // Zero, negative codes and codes above APPLICATION_ERROR all count as not retryable.
  return status.code > 0 && status.code <= static_cast<int32_t>(rpc::StatusCode::APPLICATION_ERROR);
}

void CavedbClientImpl::FlushDesiredConfig() {
  ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("Flush desired configurations on behalf of CCP");
  SendFlush(shared_, 1);
}

// The flush deletes every object of 69 types, once: it is sent again only
// after an answer that says it was not applied, and at most kFlushAttempts
// times in all; after a lost answer it may have been applied already, so it
// is only logged.
void CavedbClientImpl::SendFlush(const std::shared_ptr<Shared>& shared, int attempt) {
  // The client is owned by Shared and may hold this callback while the request is pending; a
  // strong pointer would form a cycle that keeps both alive.
  const std::weak_ptr<Shared> weak = shared;
  shared->client->Modify({FlushOf(DesiredConfigTypes())}, [weak, attempt](const rpc::Status& status) {
    if (status.ok()) return;
    // Attempts count from 1, so with a limit of 3 the failures of attempts 1 and 2 schedule
    // another and that of attempt 3 ends here.
    if (!FlushRetryable(status) || attempt >= kFlushAttempts) {
      ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
          .put("Flush of the desired configurations failed (attempt %d): %s; not retried", attempt,
               status.ToString().c_str());
      return;
    }
    const auto self = weak.lock();
    if (!self) return;
    ZYN_PROXY_LOG(LibraryLogLevel::WARNING)
        .put("Flush of the desired configurations not applied (attempt %d): %s; retrying", attempt,
             status.ToString().c_str());
    std::lock_guard<std::mutex> lock(self->mutex);
    // Tested under the destructor's mutex, since the owner may have gone between the weak lock and
    // this point; without it a timer could be set after the destructor had cancelled the old one.
    if (self->stopped) return;
    // The factor turns milliseconds into nanoseconds, so 5 ms becomes 5000000, and the LL suffix
    // makes the product at least 64 bits wide. The handle is stored so that the destructor can
    // cancel the wait.
    self->retry_timer = self->timers.Schedule(kFlushRetryDelayMs * 1000000LL, [weak, attempt] {
      // The weak pointer is locked again when the timer fires, as the owner may have been
      // destroyed during the delay.
      if (auto again = weak.lock()) SendFlush(again, attempt + 1);
    });
  });
}

}  // namespace zyn::ZynProxy
