// The daemon's stop signals, SIGINT, SIGTERM, SIGHUP and SIGALRM, taken
// synchronously: each is the same orderly stop.
//
// BlockStopSignals, called first on the main thread before any other thread
// exists, blocks them there and so in every thread made afterwards (forked
// commands get a clean mask before exec). StopSignalWatcher then reads them
// from a signalfd on the main loop and asks the provider to stop with status
// 0, so Run returns and the ordinary shut-down runs. A signal that arrives
// before the loop runs stays pending in the kernel and stops the daemon at
// the loop's first turn. Nothing runs in an asynchronous handler, and no
// helper thread can take the signal and lose it.
//
// The watcher is built and destroyed on the main thread, before and after
// the loop runs; it must be destroyed before the provider.
#pragma once

#include <memory>

namespace zyn {
class AsioZynProvider;
}

namespace zyn::ZynProxy {

void BlockStopSignals();

class StopSignalWatcher {
 public:
  // Throws std::system_error when the signalfd cannot be made.
  explicit StopSignalWatcher(AsioZynProvider& provider);
  ~StopSignalWatcher();

  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  struct Reader;
  std::shared_ptr<Reader> reader_;
};

}  // namespace zyn::ZynProxy
