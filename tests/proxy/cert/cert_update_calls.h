// The client-certificate update as a test hub's management plane drives it:
// the PREPARE, COMMIT and ABORT commands sent to a zyn_test_hub (HubProcess)
// and their reply lines, and the certificate digest the hubs print for each
// peer ("peer-cert <digest>").
//
// Used from the test's thread only.
#pragma once

#include <chrono>
#include <string>

#include "tests/platform/net/net_harness.h"

namespace zyn::mpa::testing {

// SHA-256 of the certificate's DER form in hexadecimal, by the openssl command.
inline std::string DerDigest(const std::string& pem_file) {
  return zyn::net::testing::RunCommand("openssl x509 -in " + pem_file + " -outform DER | openssl dgst -sha256 -r")
      .substr(0, 64);
}

// Sends `command` ("cert prepare …", "cert commit V", "cert abort V") to
// `hub` (a HubProcess or any process with its Send, Count and WaitForCount,
// whose output so far `output` gives); its reply line ("reply cert-prepare
// <status> …"). A call that found no open connection (the daemon's
// connections are replaced after discovery) is sent again once the next
// connection is up.
template <class Hub, class Output>
std::string CertCall(Hub& hub, const std::string& command, Output output,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const std::string name = "reply cert-" + command.substr(5, command.find(' ', 5) - 5) + " ";
  for (;;) {
    const size_t before = hub.Count(name);
    const size_t connections = hub.Count("peer-cert ");
    hub.Send(command);
    if (!hub.WaitForCount(name, before + 1, timeout)) return "no reply in\n" + output();
    const std::string out = output();
    const size_t at = out.rfind(name);
    const std::string reply = out.substr(at, out.find('\n', at) - at);
    if (reply.find(" NO_STUB ") == std::string::npos) return reply;
    if (!hub.WaitForCount("peer-cert ", connections + 1, timeout)) return reply;
  }
}

// The rest of a reply line after "reply cert-<phase> " for an accepted
// phase, and for one refused with `error`.
inline std::string CertUpdateSuccess() {
  return "SUCCESS com.quorix.zyn.messaging.ClientSecurityCtxUpdateResponseMsg success=true";
}
inline std::string CertUpdateFailure(const std::string& error) {
  return "SUCCESS com.quorix.zyn.messaging.ClientSecurityCtxUpdateResponseMsg success=false error=" + error;
}

}  // namespace zyn::mpa::testing
