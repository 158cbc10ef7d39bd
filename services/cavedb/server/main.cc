// zyn-cavedb-server: the configuration database server as a program.
//
//   zyn-cavedb-server [--listen URI] [--control-stdin]
//
// Serves quorix.zyn.cavedb.CaveDbService on URI (default
// "tcp://127.0.0.1:2480"; port 0 takes an ephemeral port) with the objects
// kept in memory, and prints "listening <uri>" with the bound endpoint once
// it serves. It runs until SIGINT or SIGTERM.
//
// With --control-stdin it reads fault commands from stdin instead, one a
// line, answering each with "ok" or "error <reason>", and ends on "quit" or
// at the end of stdin (so a test's server never outlives the test):
//
//   fail METHOD CODE   answer METHOD with status CODE (a wire code, 1-15)
//   delay METHOD MS    handle and answer METHOD after MS milliseconds
//   hang METHOD        leave METHOD unanswered
//   clear              no faults
//   drop               close every connection (clients reconnect)
//   count METHOD       print "count METHOD N", the requests METHOD received
//
// METHOD is get, modify, echo or all. Exit status 0 after a clean stop, 1 on
// bad options, 2 when the endpoint cannot be served.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>

#include "services/cavedb/server/cave_db_server.h"

namespace {

using zyn::cavedb::server::CaveDbServer;
using Method = zyn::cavedb::server::CaveDbServiceImpl::Method;
using Fault = zyn::cavedb::server::CaveDbServiceImpl::Fault;

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Usage(const std::string& problem) {
  std::cerr << "zyn-cavedb-server: " << problem << "\n"
            << "usage: zyn-cavedb-server [--listen URI] [--control-stdin]\n";
  return 1;
}

// The methods a command names; empty for an unknown name.
std::vector<Method> Methods(const std::string& name) {
  if (name == "get") return {Method::GET_OBJECTS};
  if (name == "modify") return {Method::MODIFY};
  if (name == "echo") return {Method::ECHO};
  if (name == "all") return {Method::GET_OBJECTS, Method::MODIFY, Method::ECHO};
  return {};
}

std::optional<long long> Number(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value < 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Applies one command; the answer line.
std::string Command(CaveDbServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string verb, name, arg, extra;
  in >> verb >> name >> arg >> extra;
  if (!extra.empty()) return "error too many words";
  if (verb == "clear" && name.empty()) {
    server.service().ClearFaults();
    return "ok";
  }
  if (verb == "drop" && name.empty()) {
    server.DropConnections();
    return "ok";
  }
  const std::vector<Method> methods = Methods(name);
  if (methods.empty()) return "error unknown command or method: " + line;
  std::optional<Fault> fault;
  if (verb == "hang" && arg.empty()) {
    fault = Fault::Hang();
  } else if (verb == "fail") {
    const auto code = Number(arg);
    if (!code || *code < 1 || *code > 15) return "error fail wants a wire status code 1-15";
    fault = Fault::Fail(zyn::rpc::Status(static_cast<int32_t>(*code)));
  } else if (verb == "delay") {
    const auto ms = Number(arg);
    if (!ms) return "error delay wants milliseconds";
    fault = Fault::Delay(std::chrono::milliseconds(*ms));
  } else if (verb == "count" && arg.empty() && methods.size() == 1) {
    return "count " + name + " " + std::to_string(server.service().received(methods[0]));
  } else {
    return "error unknown command: " + line;
  }
  for (Method method : methods) server.service().SetFault(method, *fault);
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  CaveDbServer::Options options;
  bool control_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--listen" && i + 1 < argc) {
      options.endpoint = argv[++i];
    } else if (flag == "--control-stdin") {
      control_stdin = true;
    } else {
      return Usage("bad or incomplete option " + flag);
    }
  }
  // Blocked before the loop thread starts, so that it inherits the mask and
  // the main thread alone takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (!control_stdin) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    CaveDbServer server(options);
    std::string error;
    if (!server.Start(&error)) {
      std::cerr << "zyn-cavedb-server: cannot serve " << options.endpoint << ": " << error << "\n";
      return 2;
    }
    Print("listening " + server.endpoint().uri());
    if (control_stdin) {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (!line.empty()) Print(Command(server, line));
      }
    } else {
      int signal = 0;
      sigwait(&stop_signals, &signal);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zyn-cavedb-server: " << e.what() << "\n";
    return 2;
  }
}
