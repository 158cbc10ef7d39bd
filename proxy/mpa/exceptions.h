// The agent's exceptions: MpaException carries one message; ConfigException,
// thrown by the hub configuration reader, adds nothing to it.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace zyn::mpa {

class MpaException : public std::exception {
 public:
  explicit MpaException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class ConfigException : public MpaException {
 public:
  using MpaException::MpaException;
};

}  // namespace zyn::mpa
