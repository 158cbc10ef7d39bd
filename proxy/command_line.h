// The daemon's command line: RunOptions, the record start-up fills from it,
// and ParseCommandLine. Runs on the main thread before anything else exists.
//
//   --help                         the option list on stdout; exit status 1
//   -c, --config-file PATH         proxy configuration file
//   -m, --mpa-config-file PATH     hub configuration (appliance-info) file
//   -v, --mpa-build-number         the agent prints its build number at its
//                                  initialisation
//   -e, --http-proxy-config-file PATH
//
// Options the list does not know are accepted and ignored. The default paths
// are placed under ZYN_ROOT.
#pragma once

#include <iosfwd>
#include <string>

namespace zyn::ZynProxy {

// The default HTTP-proxy file, under ZYN_ROOT.
std::string DefaultHttpProxyConfigFile();

struct RunOptions {
  std::string proxy_config_file;
  std::string mpa_config_file;
  bool print_mpa_build_number = false;
  std::string hub_info_endpoint = "tcp://127.0.0.1:9004";
  std::string http_proxy_config_file;

  // The defaults, under ZYN_ROOT.
  RunOptions();
};

// Fills `options` from the command line. False when start-up must end with
// exit status 1: help was asked (the list went to `out`), or the line does
// not parse (the error and the list went to `err`).
bool ParseCommandLine(RunOptions& options, int argc, const char* const* argv, std::ostream& out, std::ostream& err);
bool ParseCommandLine(RunOptions& options, int argc, const char* const* argv);

}  // namespace zyn::ZynProxy
