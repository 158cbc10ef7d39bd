// Runs the certificate-update handler on the given files and kills itself
// (SIGKILL) at the asked point:
//   zyn_cert_update_child TXN_LOG CERT_FILE KEY_FILE VERSION CERT_PEM_FILE KEY_PEM_FILE POINT
// POINT "after-prepare": once CLIENT_PREPARE of VERSION was answered;
// "between-renames": during CLIENT_COMMIT of VERSION (after its prepare),
// once the key file was renamed into place and before the certificate is.
// Exits 3 when it was not killed, 2 on a setup or reply failure.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "proxy/mpa/security_context_update_handler.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/proxy/cert/openssl_certs.h"

namespace {

using quorix::zyn::messaging::ClientSecurityCtxUpdateRequestMsg;
using quorix::zyn::messaging::FrameworkMpUnifiedMsg;
using quorix::zyn::messaging::GenericUnifiedMsg;

bool Send(zyn::mpa::TnSecurityContextUpdateHandler& handler, const ClientSecurityCtxUpdateRequestMsg& request) {
  bool success = false;
  handler.HandleRequest(request, [&](const GenericUnifiedMsg& reply) {
    FrameworkMpUnifiedMsg unified;
    success = unified.ParseFromString(reply.payload()) && unified.client_security_ctx_update_response().success();
  });
  return success;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  const std::string key_file = argv[3];
  const std::string point = argv[7];
  zyn::testing::ManualTimerFactory timers;
  zyn::mpa::TnSecurityContextUpdateHandler handler(argv[1], argv[2], key_file, {}, timers);
  if (!handler.Init()) return 2;

  ClientSecurityCtxUpdateRequestMsg prepare;
  prepare.set_version(std::strtoull(argv[4], nullptr, 10));
  prepare.set_msg_type(ClientSecurityCtxUpdateRequestMsg::CLIENT_PREPARE);
  prepare.set_certificate(zyn::testing::ReadFileText(argv[5]));
  prepare.set_private_key(zyn::testing::ReadFileText(argv[6]));
  if (!Send(handler, prepare)) return 2;
  if (point == "after-prepare") raise(SIGKILL);

  handler.txn_log()->SetWriteHookForTesting([&](const std::string& path, zyn::util::AtomicWriteStep step) {
    if (point == "between-renames" && path == key_file && step == zyn::util::AtomicWriteStep::kRenamed) {
      raise(SIGKILL);
    }
  });
  ClientSecurityCtxUpdateRequestMsg commit;
  commit.set_version(prepare.version());
  commit.set_msg_type(ClientSecurityCtxUpdateRequestMsg::CLIENT_COMMIT);
  if (!Send(handler, commit)) return 2;
  return 3;
}
