// The daemon's process entry: zyn::ZynProxy::run builds every long-lived
// component on the main thread in a fixed order, hands the main thread to
// the main event loop and tears everything down in a fixed order when that
// loop returns. It returns the exit status:
//
//   0  the main loop returned (SIGTERM, SIGINT, or a stop asked through
//      AsioZynProvider::StopWithStatus(0) from any thread) and the
//      shut-down ran; a stop asked with another status returns that status
//   1  help asked, a command line that does not parse, a proxy
//      configuration file that cannot be read, or the daemon-health service
//      that cannot be served (run throws; main logs "PRX0000"); and, after
//      the shut-down, an agent that failed while running (its thread or its
//      forwarding engine ended without terminating: the agent stops the
//      loop with status 1, so no half-working daemon stays up)
//   2  the client TLS contexts or the agent could not be initialised, after
//      tearing down what was built and without entering the main loop
//
// run catches no exception itself; main turns a std::exception into exit
// status 1.
#pragma once

#include <string>

namespace zyn::ZynProxy {

// The node type of the issue file, set once by run before anything reads it.
extern std::string node_type;

// The program's build number.
const char* GetBuildNumber();

int run(int argc, char** argv);

// run, with a std::exception turned into FATAL "ZYN Proxy failed to run"
// ("PRX0000") and exit status 1.
int Main(int argc, char** argv);

}  // namespace zyn::ZynProxy
