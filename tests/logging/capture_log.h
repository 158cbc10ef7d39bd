// CaptureLog: runs a function with the logger's console echo on and returns
// what it logged to stdout. CaptureLogAt also sets the process level for the
// time of the call. Both restore what they changed.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "logging/logger.h"

namespace zyn::logging::testing {

template <class Fn>
std::string CaptureLog(Fn fn) {
  const bool was_console = ::zyn::Logger::outputToConsole.exchange(true);
  ::testing::internal::CaptureStdout();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  ::zyn::Logger::outputToConsole = was_console;
  return out;
}

template <class Fn>
std::string CaptureLogAt(int level, Fn fn) {
  const int was_level = ::zyn::Logger::logLevel.exchange(level);
  std::string out = ::zyn::logging::testing::CaptureLog(fn);
  ::zyn::Logger::logLevel = was_level;
  return out;
}

}  // namespace zyn::logging::testing
