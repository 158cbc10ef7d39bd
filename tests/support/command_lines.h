// The stdin/stdout line protocol of the test programs (peers, test nodes):
// PrintLine writes one line to stdout and flushes it, so that the parent
// test reads it at once; lines printed by several threads never mix.
// ReadCommands hands each line of stdin to the program's dispatcher until
// stdin ends or a line is "quit"; empty lines are passed over.
//
// Header-only. ReadCommands runs on the caller's thread.
#pragma once

#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

namespace zyn::testing {

inline void PrintLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline void ReadCommands(const std::function<void(const std::string& line)>& command) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") return;
    if (!line.empty()) command(line);
  }
}

}  // namespace zyn::testing
