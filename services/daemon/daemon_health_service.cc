/*
 * Answers an echo call at once, within the handler, by sending the request's text back through the
 * responder.
 */
#include "services/daemon/daemon_health_service.h"

#include "services/daemon/log.h"

namespace zyn {

DaemonHealthService::DaemonHealthService(const quorix::zyn::ProductVersionMsg& version) : version_(version) {}

rpc::Status DaemonHealthService::Echo(const rpc::ServerContext&, const EchoMsg& request,
                                      rpc::Responder<EchoMsg> responder) {
  ZYN_LOG(services::library_log_level, LibraryLogLevel::TRACE)
      .s2comp(services::kLogComponent)
      .put("DaemonHealthService: echo '%s'", request.text().c_str());
  EchoMsg answer;
  // An absent text stays absent in the answer, so the caller can tell it from an empty one.
  if (request.has_text()) answer.set_text(request.text());
  responder.Complete(answer);
  return rpc::Status(rpc::StatusCode::SUCCESS);
}

}  // namespace zyn
