// zyn::ZynProxy::CavedbClient: the proxy's client of the local configuration
// database, as the configuration manager, the handshake and the
// daemon-health manager call it: the CCP-session records (object type 108,
// one per controller, always replaced as a whole), the maintenance rewrite,
// the address patches, the one-shot flush of the desired configuration,
// the database echo and its status callback. Every operation starts its
// work and returns at once; results arrive on the main provider's loop.
//
// CavedbClient is the interface (tests implement it to see what is asked);
// CavedbClientImpl is the implementation on zyn::cavedb::CaveDbClient.
//
// Threads: any thread may call; the implementation takes no lock of its
// own and its read callbacks run on the main loop. It must be destroyed
// before the provider it was built with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/endpoint.h"
#include "platform/runtime/timer.h"
#include "proxy/ccp/controller_config.h"
#include "quorix/zyn/cavedb/cavedb.pb.h"
#include "quorix/zyn/common.pb.h"
#include "rpc/wire/status.h"

namespace zyn {
class AsioZynProvider;
namespace cavedb {
class CaveDbClient;
}
}  // namespace zyn

namespace zyn::ZynProxy {

inline constexpr uint32_t kCcpSessionObjectType = 108;
// Session states of a CCP-session record.
inline constexpr uint32_t kCcpSessionUp = 1;
inline constexpr uint32_t kCcpSessionDown = 2;
// The reason written for every record when maintenance mode is switched on.
inline constexpr uint32_t kCcpSessionReasonMaintenance = 7;

class CavedbClient {
 public:
  using EchoCallback = std::function<void(const std::string& reply, const rpc::Status& status)>;
  using StatusCallback = std::function<void(bool available)>;

  virtual ~CavedbClient() = default;
  // Re-reads the stored CCP-session records and writes them back as down
  // with the maintenance reason.
  virtual void RequestCcpSession() = 0;
  // Patches the address and fqdn fields of the records from `controllers`.
  virtual void UpdateFqdn(std::vector<CcpConfig> controllers) = 0;
  // Flushes the desired configuration the controllers pushed.
  virtual void FlushDesiredConfig() = 0;
  // Replaces the CCP-session records: one per controller of `controllers`,
  // the one whose uuid is `ccp_uuid` with `state` (and `reason` when not 0),
  // the others down. Reason codes are never 0, so 0 stands for none.
  virtual void WriteCcpSession(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t reason,
                               const std::vector<CcpConfig>& controllers) = 0;
  // Echoes `text`; false (and no callback) when the database is not
  // reachable.
  virtual bool Echo(const std::string& text, EchoCallback callback) {
    (void)text;
    (void)callback;
    return false;
  }
  // Called with true each time the database becomes available.
  virtual void RegisterStatusCallback(StatusCallback callback) { (void)callback; }
};

class CavedbClientImpl : public CavedbClient {
 public:
  using ObjectsCallback =
      std::function<void(const std::vector<quorix::zyn::cavedb::TypedObjectMsg>& objects, const rpc::Status& status)>;

  // How often FlushDesiredConfig is sent again after a definite refusal.
  static constexpr int kFlushAttempts = 3;
  static constexpr int64_t kFlushRetryDelayMs = 1000;

  // Connects to the database at `endpoint` ("zyn-proxy" as client name).
  // `ipv6_enabled` says, at each write, whether the node's management
  // interface uses IPv6 (an empty one: never): the records then carry a
  // controller's IPv6 address and fqdn where it has one.
  CavedbClientImpl(AsioZynProvider& provider, const zyn::net::Endpoint& endpoint, std::function<bool()> ipv6_enabled);
  ~CavedbClientImpl() override;

  void RequestCcpSession() override;
  void UpdateFqdn(std::vector<CcpConfig> controllers) override;
  void FlushDesiredConfig() override;
  void WriteCcpSession(const quorix::zyn::UuidMsg& ccp_uuid, uint32_t state, uint64_t reason,
                       const std::vector<CcpConfig>& controllers) override;
  bool Echo(const std::string& text, EchoCallback callback) override;
  void RegisterStatusCallback(StatusCallback callback) override;

  // The address as a number, first octet most significant; 0 (logged,
  // "PRX0301") for a text that is not an IPv4 address.
  static uint32_t IsValidIpv4Address(const std::string& text);
  // The 16 address bytes; all zero (logged, "PRX0301") for a text that is
  // not an IPv6 address.
  static std::string IsValidIpv6Address(const std::string& text);

  // Whether a failed flush is sent again: only when the answer says it was
  // not applied, never after a lost answer.
  static bool FlushRetryable(const rpc::Status& status);
  // The 69 object types of the desired configuration, in flush order.
  static const std::vector<uint32_t>& DesiredConfigTypes();

 private:
  // What the database's callbacks and the flush's retry timer use: they hold
  // it weakly, so the client may be destroyed on any thread while one of
  // them runs on the loop (that one finishes on what it locked).
  struct Shared {
    Shared(AsioZynProvider& provider, std::shared_ptr<cavedb::CaveDbClient> client, std::function<bool()> ipv6);
    TimerFactory& timers;
    const std::shared_ptr<cavedb::CaveDbClient> client;
    const std::function<bool()> ipv6_enabled;
    std::mutex mutex;         // guards retry_timer and stopped
    TimerHandle retry_timer;  // the flush's retry
    bool stopped = false;
  };

  static void OnCcpSessionRead(Shared& shared, const std::vector<quorix::zyn::cavedb::TypedObjectMsg>& objects,
                               const rpc::Status& status);
  static void PatchCcpSessionFqdn(Shared& shared, const std::vector<CcpConfig>& controllers,
                                  const std::vector<quorix::zyn::cavedb::TypedObjectMsg>& objects,
                                  const rpc::Status& status);
  // Sends `requests` in one modify call; a failure is logged with `what`.
  static void Send(Shared& shared, std::vector<quorix::zyn::cavedb::ModifyRequestMsg> requests, const char* what);
  static void SendFlush(const std::shared_ptr<Shared>& shared, int attempt);
  void RequestObjects(
      std::function<void(Shared&, const std::vector<quorix::zyn::cavedb::TypedObjectMsg>&, const rpc::Status&)>
          callback);

  std::shared_ptr<Shared> shared_;
};

}  // namespace zyn::ZynProxy
