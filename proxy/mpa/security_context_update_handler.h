// The management plane's two-phase update of the node's client certificate
// and private key: CLIENT_PREPARE sends the new certificate and key under a
// version number, CLIENT_COMMIT then writes that version to the node's
// certificate and key files, CLIENT_ABORT withdraws it.
//
// SecurityContextUpdateHandler is the interface the agent and its messaging
// service see; TnSecurityContextUpdateHandler checks each request against
// what the transaction log (ClientTxnLog) holds for its version, records it
// there before answering, applies a commit to the files and answers in the
// unified envelope (a GenericUnifiedMsg carrying a FrameworkMpUnifiedMsg
// with the ClientSecurityCtxUpdateResponseMsg). Putting the new certificate
// into use is the certificate-file monitor's job.
//
// The update works only on hypervisor hosts and edge nodes (node type of the
// issue file, read at every check, containing "zyn-kvo" or "zyn-edge") and
// when enabled; elsewhere every request gets an error reply.
//
// Owned by start-up and handed to the agent by shared pointer. Init and
// HandleRequest run on the main thread; the log serialises its own work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/timer.h"
#include "proxy/mpa/client_txn_log.h"
#include "quorix/zyn/messaging/messaging.pb.h"
#include "rpc/connection/service_support.h"

namespace zyn::mpa {

class SecurityContextUpdateHandler {
 public:
  using Request = quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;
  // Sends the one reply of a request.
  using Reply = std::function<void(const quorix::zyn::messaging::GenericUnifiedMsg&)>;

  virtual ~SecurityContextUpdateHandler() = default;

  // Start-up (main thread): prepares the handler's state; false makes
  // start-up fail.
  virtual bool Init() = 0;
  // Handles one request; calls `reply` exactly once, before returning.
  virtual void HandleRequest(const Request& request, const Reply& reply) = 0;
  // The same, completing the call of `responder` with the reply.
  void HandleRequest(const Request& request,
                     const rpc::Responder<quorix::zyn::messaging::GenericUnifiedMsg>& responder);
};

class TnSecurityContextUpdateHandler : public SecurityContextUpdateHandler {
 public:
  struct Options {
    bool enabled = true;
    // Seconds between compactions of the log; 0 takes the default.
    uint32_t compaction_interval_s = ClientTxnLog::kDefaultCompactionIntervalS;
  };

  // `timers` (the main provider's) must outlive the handler.
  TnSecurityContextUpdateHandler(const std::string& txn_log_file, const std::string& certificate_file,
                                 const std::string& private_key_file, Options options, TimerFactory& timers);

  // Unsupported: repairs a pair a crashed commit left half written (the log
  // file only read) and returns true; otherwise ClientTxnLog::Init.
  bool Init() override;
  void HandleRequest(const Request& request, const Reply& reply) override;
  using SecurityContextUpdateHandler::HandleRequest;

  // The node type supports the update and it is enabled.
  bool IsSupported() const;

  const std::shared_ptr<ClientTxnLog>& txn_log() const { return txn_log_; }

 private:
  void HandlePrepare(const Request& request, const Reply& reply);
  void HandleCommit(const Request& request, const Reply& reply);
  void HandleAbort(const Request& request, const Reply& reply);
  bool IsValidTransition(const Request& request) const;
  // Empty when the prepared certificate and key can be put in use now
  // (parses, valid now, and fits its key or, without one, the key on disk);
  // else the error text of the refusal, naming the certificate by `what`.
  std::string CheckPreparedPair(const Request& prepare, const std::string& what) const;
  bool WriteToTxnLog(const Request& request);
  void SendResponse(const Reply& reply, bool success, const std::string& error) const;
  void SendError(const Reply& reply, const std::string& error) const;

  const Options options_;
  const std::string txn_log_file_;
  const std::string private_key_file_;
  std::shared_ptr<ClientTxnLog> txn_log_;
};

}  // namespace zyn::mpa
