/*
 * Checks that a callback built from a member function and a shared_ptr forwards its arguments
 * while the object lives, does nothing once it is gone, and keeps it alive for the length of a
 * call. The first three tests let a small target write to a log that outlives it, so calls and
 * destruction can be compared as one ordered list. The other two cover a member function that
 * drops its own owner and a call running on another thread during destruction.
 */
#include "rpc/connection/weak_callback.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/runtime/timer.h"

namespace zyn {
namespace {

// The log is borrowed and must outlive the target, because the destructor writes to it too.
struct Target {
  explicit Target(std::vector<std::string>* log) : log(log) {}
  ~Target() { log->push_back("destroyed"); }
  void Tick() { log->push_back("tick"); }
  void One(const std::string& a) { log->push_back("one " + a); }
  void Two(int a, std::string b) { log->push_back("two " + std::to_string(a) + " " + b); }
  void Three(int a, int b, int c) { log->push_back("three " + std::to_string(a + b + c)); }
  void Four(int a, int b, int c, const std::string& d) { log->push_back("four " + std::to_string(a + b + c) + d); }
  std::vector<std::string>* log;
};

TEST(WeakCallbackTest, ForwardsArgumentsWhileTheObjectLives) {
  std::vector<std::string> log;
  auto target = std::make_shared<Target>(&log);
  WeakCallback0<Target> c0(&Target::Tick, target);
  WeakCallback1<Target, const std::string&> c1(&Target::One, target);
  WeakCallback2<Target, int, std::string> c2(&Target::Two, target);
  WeakCallback3<Target, int, int, int> c3(&Target::Three, target);
  WeakCallback4<Target, int, int, int, const std::string&> c4(&Target::Four, target);
  c0();
  c1("a");
  c2(2, "b");
  c3(1, 2, 3);
  // Three adds its arguments, 1 + 2 + 3 = 6; Four does the same and appends the string, so 1 + 1 +
  // 1 and "d" give "four 3d".
  c4(1, 1, 1, "d");
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "one a", "two 2 b", "three 6", "four 3d"}));
  EXPECT_EQ(target.use_count(), 1);  // callbacks hold no strong reference
}

TEST(WeakCallbackTest, DoesNothingOnceTheObjectIsGone) {
  std::vector<std::string> log;
  auto target = std::make_shared<Target>(&log);
  WeakCallback0<Target> callback(&Target::Tick, target);
  WeakCallback0<Target> copy = callback;
  WeakCallback1<Target, const std::string&> with_arg(&Target::One, target);
  target.reset();
  callback();
  copy();
  with_arg("x");
  // The single entry shows both that reset() destroyed the target at once and that none of the
  // three calls added a "tick" or "one x".
  EXPECT_EQ(log, std::vector<std::string>{"destroyed"});

  // Built when the object was already gone.
  WeakCallback0<Target> late(&Target::Tick, std::weak_ptr<Target>());
  late();
  EXPECT_EQ(log.size(), 1u);
}

TEST(WeakCallbackTest, TimerFiringAfterItsObjectWasDestroyedDoesNothing) {
  std::vector<std::string> log;
  boost::asio::io_context io;
  AsioTimerFactory timers(io);
  auto target = std::make_shared<Target>(&log);
  // The handle is kept, so only the weak reference stands between the timer
  // and a destroyed object.
  TimerHandle handle = timers.Schedule(1, WeakCallback0<Target>(&Target::Tick, target));
  // This second timer proves that the loop really ran timers; without it, a loop that fired
  // nothing would pass as well.
  TimerHandle live = timers.Schedule(1, [&log] { log.push_back("fired"); });
  target.reset();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed", "fired"}));
}

TEST(WeakCallbackTest, KeepsTheObjectAliveForTheLengthOfTheCall) {
  // The member function drops the last outside reference to its own object;
  // the callback's strong reference must keep it alive until it returns.
  struct SelfDropper : std::enable_shared_from_this<SelfDropper> {
    std::shared_ptr<SelfDropper>* owner = nullptr;
    bool* alive_after_drop = nullptr;
    void Run() {
      owner->reset();
      *alive_after_drop = !weak_from_this().expired();
    }
  };
  bool alive_after_drop = false;
  auto dropper = std::make_shared<SelfDropper>();
  std::weak_ptr<SelfDropper> weak = dropper;
  dropper->owner = &dropper;
  dropper->alive_after_drop = &alive_after_drop;
  WeakCallback0<SelfDropper> callback(&SelfDropper::Run, dropper);
  callback();
  EXPECT_TRUE(alive_after_drop);
  // The callback object still exists here, so the strong reference it took for the call has been
  // given up again.
  EXPECT_TRUE(weak.expired());
}

TEST(WeakCallbackTest, CallRacingWithDestructionNeverTouchesAFreedObject) {
  // Meant for the sanitizer build: a call that raced past the lock would hit
  // freed memory.
  for (int round = 0; round < 200; ++round) {
    // The counter is owned apart from the object, so it can still be read after the object is
    // freed.
    auto hits = std::make_shared<std::atomic<int>>(0);
    struct Counted {
      std::shared_ptr<std::atomic<int>> n;
      void Hit() { n->fetch_add(1); }
    };
    auto object = std::make_shared<Counted>(Counted{hits});
    WeakCallback0<Counted> callback(&Counted::Hit, object);
    // The thread works on its own copy of the callback. Anything from 0 to 100 of its calls may
    // hit, depending on when reset() lands, so no exact count is expected.
    std::thread caller([callback] {
      for (int i = 0; i < 100; ++i) callback();
    });
    object.reset();
    caller.join();
    const int before = hits->load();
    // With the thread joined, no strong reference is left, so this call must leave the count as it
    // was.
    callback();
    EXPECT_EQ(hits->load(), before);
  }
}

}  // namespace
}  // namespace zyn
