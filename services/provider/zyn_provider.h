// zyn::ZynProvider: what a component above the RPC layers uses of the event
// loop it runs on: the loop's user dispatcher (where it runs its own work
// and receives its callbacks), the loop's timer factory, and the stub
// factory of the loop's RPC provider (typed client stubs whose results are
// posted to that dispatcher).
//
// zyn::AsioZynProvider implements it for a whole loop. Components written
// against this interface, and their tests, need no more than these three:
// a test can hand them a provider of its own, built from an AsioEventLoop
// and an RPC provider, or from doubles.
//
// The references returned live as long as the provider; the accessors may
// be called from any thread.
#pragma once

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer.h"
#include "rpc/stubs/stub_factory.h"

namespace zyn {

class ZynProvider {
 public:
  virtual ~ZynProvider() = default;

  // The loop's user dispatcher.
  virtual Dispatcher& dispatcher() = 0;
  // The loop's timer factory; its callbacks run on the loop.
  virtual TimerFactory& timers() = 0;
  // The stub factory of the loop's RPC provider.
  virtual rpc::StubFactory& stub_factory() = 0;
};

}  // namespace zyn
