/*
 * Turns argv into start-up settings. A RunOptions is built with its default paths first, and
 * ParseCommandLine offers those current values as the option defaults, so a path the caller put in
 * the record survives unless an argument replaces it. The short overload only supplies the
 * standard streams.
 */
#include "proxy/command_line.h"

#include <iostream>

#include <boost/program_options.hpp>

#include "platform/root/root_path.h"

namespace zyn::ZynProxy {

namespace po = boost::program_options;

std::string DefaultHttpProxyConfigFile() { return RootPath("/etc/quorix/zyn/http-proxy-config.xml"); }

RunOptions::RunOptions()
    : proxy_config_file(RootPath("/etc/quorix/zyn/zyn-proxy.xml")),
      mpa_config_file(RootPath("/etc/quorix/zyn/appliance-info.xml")),
      http_proxy_config_file(DefaultHttpProxyConfigFile()) {}

bool ParseCommandLine(RunOptions& options, int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  po::options_description list("Options", 120, po::options_description::m_default_line_length / 2);
  try {
    // bool_switch is bound straight to the record and defaults to false, so a flag the caller set
    // beforehand is cleared when -v is absent.
    list.add_options()("help", "show this help message")(
        "config-file,c", po::value<std::string>()->default_value(options.proxy_config_file),
        "zyn-proxy config xml file")(
        "mpa-config-file,m", po::value<std::string>()->default_value(options.mpa_config_file), "mpa config file")(
        "mpa-build-number,v", po::bool_switch(&options.print_mpa_build_number), "print mpa build number")(
        "http-proxy-config-file,e", po::value<std::string>()->default_value(options.http_proxy_config_file),
        "envoy config file");
    po::variables_map values;
    // A path option given twice, such as two -c, throws here, before notify has written anything
    // to options.
    po::store(po::command_line_parser(argc, argv).options(list).allow_unregistered().run(), values);
    po::notify(values);
    if (values.count("help")) {
      out << list << "\n";
      return false;
    }
    // Copied only after the help check, so --help leaves the three paths as they were.
    options.proxy_config_file = values["config-file"].as<std::string>();
    options.mpa_config_file = values["mpa-config-file"].as<std::string>();
    options.http_proxy_config_file = values["http-proxy-config-file"].as<std::string>();
    return true;
  } catch (const po::error& e) {
    err << "Error parsing command line arguments: " << e.what() << "\n\n" << list << std::endl;
    return false;
  }
}

bool ParseCommandLine(RunOptions& options, int argc, const char* const* argv) {
  return ParseCommandLine(options, argc, argv, std::cout, std::cerr);
}

}  // namespace zyn::ZynProxy
