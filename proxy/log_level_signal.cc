/*
 * Flips the agent's log level on SIGUSR1 and logs the change later from an event loop. The handler
 * stores the level and sends one byte through a pipe, and Reader turns each byte into a line. The
 * pipe is shared by the whole process and must exist before a LogLevelSignalLines is built, or
 * that object does nothing.
 */
#include "proxy/log_level_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "proxy/mpa/log.h"

namespace zyn::ZynProxy {

namespace {

// What the handler reports through the pipe.
constexpr char kToVerbose = 'V';
constexpr char kToInfo = 'I';

// The pipe's ends; set once by InstallLogLevelSignalHandler before the
// handler can run.
int pipe_read_fd = -1;
int pipe_write_fd = -1;

}  // namespace

void ToggleMpaLogLevel(int signal) {
  if (signal != SIGUSR1) return;
  // write may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  const int level = mpa::library_log_level.load(std::memory_order_relaxed);
  char report = 0;
  if (level == LibraryLogLevel::INFO) {
    // The change is reported only when the general level lets INFO lines through; the level itself
    // changes either way.
    if (Logger::logLevel.load(std::memory_order_relaxed) >= LibraryLogLevel::INFO) report = kToVerbose;
    mpa::library_log_level.store(LibraryLogLevel::DEBUG, std::memory_order_relaxed);
  } else {
    if (level > LibraryLogLevel::WARNING && Logger::logLevel.load(std::memory_order_relaxed) >= LibraryLogLevel::INFO)
      report = kToInfo;
    mpa::library_log_level.store(LibraryLogLevel::INFO, std::memory_order_relaxed);
  }
  // A full pipe (thousands of unread toggles) loses the line, never the
  // change of level.
  if (report && pipe_write_fd >= 0) (void)!write(pipe_write_fd, &report, 1);
  errno = saved_errno;
}

bool InstallLogLevelSignalHandler() {
  if (pipe_write_fd < 0) {
    int fds[2];
    // Non-blocking, so a full pipe cannot hang the handler. A repeated call keeps the first pipe.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe_read_fd = fds[0];
    pipe_write_fd = fds[1];
  }
  // Installed last, so the handler finds both ends already set.
  std::signal(SIGUSR1, ToggleMpaLogLevel);
  return true;
}

// Each pending read holds a shared pointer to the Reader, so the pipe object and the buffer
// outlive LogLevelSignalLines until the last completion has run.
struct LogLevelSignalLines::Reader : std::enable_shared_from_this<Reader> {
  explicit Reader(boost::asio::io_context& io) : pipe(io) {}

  void Next() {
    pipe.async_read_some(
        boost::asio::buffer(chunk), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          // A cancelled read ends the chain here and lets go of its reference.
          if (ec) return;
          for (size_t i = 0; i < n; ++i) {
            const char* line =
                self->chunk[i] == kToVerbose ? "Changing log level to LVL_VERBOSE" : "Changing log level to LVL_INFO";
            ZYN_LOG(Logger::logLevel, LibraryLogLevel::INFO).s2comp(mpa::kLogComponent).put("%s", line);
          }
          self->Next();
        });
  }

  boost::asio::posix::stream_descriptor pipe;
  std::array<char, 64> chunk{};
};

LogLevelSignalLines::LogLevelSignalLines(boost::asio::io_context& io) {
  if (pipe_read_fd < 0) return;
  // Works on a duplicate, so closing it leaves the process-wide read end open for a later object.
  const int fd = dup(pipe_read_fd);
  if (fd < 0) return;
  reader_ = std::make_shared<Reader>(io);
  reader_->pipe.assign(fd);
  reader_->Next();
}

LogLevelSignalLines::~LogLevelSignalLines() {
  if (!reader_) return;
  boost::system::error_code ignored;
  reader_->pipe.cancel(ignored);
  reader_->pipe.close(ignored);
}

}  // namespace zyn::ZynProxy
