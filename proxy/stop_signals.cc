/*
 * Turns the stop signals into reads on the provider's event loop. One signal set feeds both the
 * thread mask and the signalfd, so the two cannot drift apart. The reader keeps one read
 * outstanding, and its pending handler shares ownership of the reader, which can therefore outlive
 * the watcher.
 */
#include "proxy/stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "proxy/log.h"
#include "services/provider/asio_zyn_provider.h"

namespace zyn::ZynProxy {

namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGALRM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignalWatcher::Reader : std::enable_shared_from_this<Reader> {
  Reader(AsioZynProvider& p, int fd) : provider(p), descriptor(p.io_context(), fd) {}

  void Wait() {
    descriptor.async_read_some(
        boost::asio::buffer(&info, sizeof info),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          // Closing the watcher ends the pending read this way, and returning here releases the
          // handler's reference without touching the provider.
          if (ec == boost::asio::error::operation_aborted) return;
          if (ec || n != sizeof self->info) {
            ZYN_PROXY_LOG(LibraryLogLevel::ERROR).put("[PROXY-MAIN] Stop signals unreadable: %s", ec.message().c_str());
            return;
          }
          ZYN_PROXY_LOG(LibraryLogLevel::INFO).put("[PROXY-MAIN] Received signal %u, stopping", self->info.ssi_signo);
          self->provider.StopWithStatus(0);
          self->Wait();
        });
  }

  AsioZynProvider& provider;
  boost::asio::posix::stream_descriptor descriptor;
  signalfd_siginfo info{};
};

StopSignalWatcher::StopSignalWatcher(AsioZynProvider& provider) {
  const sigset_t set = StopSignalSet();
  // The descriptor yields only signals that are blocked; an unblocked one would still take its
  // default action.
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  reader_ = std::make_shared<Reader>(provider, fd);
  // Started after make_shared returns, because shared_from_this would throw inside Reader's
  // constructor.
  reader_->Wait();
}

StopSignalWatcher::~StopSignalWatcher() {
  boost::system::error_code ignored;
  reader_->descriptor.cancel(ignored);
  reader_->descriptor.close(ignored);
}

}  // namespace zyn::ZynProxy
