// zyn::ZynProxy::testing::SessionReader: reads the CCP-session records of
// a configuration database back with a client of the test's own, by
// controller uuid, and waits (bounded) for the states a test expects.
//
// The reader owns its loop; one thread uses it at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "proto/util/uuid_msg.h"
#include "services/provider/asio_zyn_provider.h"
#include "tests/services/cavedb/cavedb_harness.h"
#include "tests/support/wait.h"

namespace zyn::ZynProxy::testing {

// One CCP-session record as read back.
struct Session {
  uint32_t state = 0;
  bool current = false;
  std::optional<uint32_t> reason;
  std::string fqdn;
  uint32_t ipv4 = 0;  // first octet most significant
  std::string ipv6;   // the 16 bytes; empty for an IPv4 record
};

// Reads the CCP-session records of a database, by controller uuid.
class SessionReader {
 public:
  explicit SessionReader(const zyn::net::Endpoint& endpoint) {
    provider_.RunAsync();
    client_ = std::make_unique<cavedb::CaveDbClient>("ccp-test", endpoint, provider_, nullptr, true, true, false,
                                                     cavedb::testing::FastOptions());
    client_->StartAsync();
  }
  ~SessionReader() { client_.reset(); }
  std::map<std::string, Session> Read() {
    std::map<std::string, Session> sessions;
    const auto answer = cavedb::testing::GetObjects(*client_, {cavedb::testing::kCcpSession});
    if (!answer.status.ok()) return sessions;
    for (const auto& object : answer.objects) {
      if (!object.has_type()) continue;
      const auto record = cavedb::testing::ParseSession(object);
      quorix::zyn::UuidMsg uuid;
      uuid.set_high(record.controller_uuid().high());
      uuid.set_low(record.controller_uuid().low());
      Session session;
      session.state = record.session_state();
      session.current = record.is_current_controller();
      if (record.has_reason()) session.reason = record.reason();
      session.fqdn = record.fqdn();
      session.ipv4 = record.address().ipv4();
      session.ipv6 = record.address().ipv6();
      sessions[MsgToUuidText(uuid)] = session;
    }
    return sessions;
  }
  // Waits until the records say `uuid` is the current controller with
  // state 1 and every other listed one is down and not current.
  bool WaitCurrent(const std::string& uuid, size_t controllers = 2,
                   std::chrono::milliseconds timeout = zyn::testing::kWaitDeadline) {
    return zyn::testing::WaitUntil(
        [&] {
          const auto sessions = Read();
          if (sessions.size() != controllers) return false;
          for (const auto& entry : sessions) {
            const bool is = entry.first == uuid;
            if (entry.second.current != is || entry.second.state != (is ? 1u : 2u)) return false;
          }
          return true;
        },
        timeout);
  }
  // Waits until every record is down and none is current.
  bool WaitAllDown(size_t controllers = 2, std::chrono::milliseconds timeout = zyn::testing::kWaitDeadline) {
    return zyn::testing::WaitUntil(
        [&] {
          const auto sessions = Read();
          if (sessions.size() != controllers) return false;
          for (const auto& entry : sessions) {
            if (entry.second.current || entry.second.state != 2u) return false;
          }
          return true;
        },
        timeout);
  }

 private:
  zyn::AsioZynProvider provider_{"ccp-session-reader"};
  std::unique_ptr<cavedb::CaveDbClient> client_;
};

}  // namespace zyn::ZynProxy::testing
