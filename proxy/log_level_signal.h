// The SIGUSR1 toggle of the management-plane agent's log level: each
// SIGUSR1 turns level 4 into 5 and every other level into 4.
//
// The handler (ToggleMpaLogLevel) only stores the new level and writes one
// byte into a pipe, both async-signal-safe; the line that tells of the change
// is written by LogLevelSignalLines on an event loop, in the order the
// toggles happened. InstallLogLevelSignalHandler may be called once per
// process, from the main thread; the handler may then run on any thread.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

namespace zyn::ZynProxy {

// Installs ToggleMpaLogLevel for SIGUSR1 (with signal()). False when the
// pipe it writes into could not be made (the handler is then not installed).
bool InstallLogLevelSignalHandler();

// The SIGUSR1 handler; other signal numbers do nothing.
void ToggleMpaLogLevel(int signal);

// Writes the toggles' lines on `io`'s loop while it lives. Built after
// InstallLogLevelSignalHandler; destroyed before `io`.
class LogLevelSignalLines {
 public:
  explicit LogLevelSignalLines(boost::asio::io_context& io);
  ~LogLevelSignalLines();

  LogLevelSignalLines(const LogLevelSignalLines&) = delete;
  LogLevelSignalLines& operator=(const LogLevelSignalLines&) = delete;

 private:
  struct Reader;
  std::shared_ptr<Reader> reader_;
};

}  // namespace zyn::ZynProxy
