// handoff_floor: the bare cost, on this machine, of the two thread hand-offs
// a unary call from a foreign thread makes (the caller hands the call to the
// loop, the loop hands the end back), with no RPC in between:
//   condvar     two threads ping-pong over a mutex and a condition variable;
//   asio_post   a post onto an io_context blocked in run() (in epoll_wait),
//               answered through a condition variable, as a cross-thread
//               call is;
//   dispatcher  the same through zyn::AsioDispatcher on a running
//               zyn::AsioEventLoop.
// Back to back, those hand-offs find the other thread's CPU still awake;
// inside a call each thread sleeps for a network round trip first, and
// waking a sleeping thread is what a hand-off costs on a VM. So two more
// forms put a TCP loopback echo (a 64-byte write answered by a thread of
// its own) between the hand-offs:
//   echo_direct the calling thread writes and reads the echo itself (the
//               loop-thread call's floor);
//   echo_post   the caller posts onto the blocked io_context, whose thread
//               writes, reads the echo asynchronously and answers through a
//               condition variable (the cross-thread call's floor).
// With --echo-delay-us D the echo thread sleeps D microseconds before it
// answers, so that the calling threads sleep about as long as they do inside
// a real call (a loop-thread unary call takes ~100 us here).
// Each round trip is timed alone; prints one line per form with its p50 and
// p99 in microseconds and the process CPU per round trip.
//
// usage: handoff_floor [--rounds N] [--echo-delay-us D]
//        (default 20000 rounds after 1000 warm-up, no delay)
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "bench/compare/compare_client.h"
#include "platform/runtime/asio_event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

// The caller's side of every form: one flag under a mutex, notified after
// the lock is released.
class Reply {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
  }
  void WaitAndReset() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

void Report(const char* form, std::vector<double>& us, double cpu_s) {
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[us.size() * 99 / 100];
  std::printf("handoff form=%s rounds=%zu p50_us=%.2f p99_us=%.2f cpu_us_per_round=%.2f\n", form, us.size(), p50, p99,
              cpu_s * 1e6 / static_cast<double>(us.size()));
  std::fflush(stdout);
}

// Times `rounds` calls of `round_trip` after a warm-up.
void Measure(const char* form, int rounds, const std::function<void()>& round_trip) {
  for (int i = 0; i < 1000; ++i) round_trip();
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const double cpu_before = zyn::bench::CpuSeconds();
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(form, us, zyn::bench::CpuSeconds() - cpu_before);
}

void CondvarPingPong(int rounds) {
  Reply ping, pong;
  bool stop = false;
  std::thread peer([&] {
    for (;;) {
      ping.WaitAndReset();
      if (stop) return;
      pong.Set();
    }
  });
  Measure("condvar", rounds, [&] {
    ping.Set();
    pong.WaitAndReset();
  });
  stop = true;
  ping.Set();
  peer.join();
}

void AsioPost(int rounds) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  Reply reply;
  Measure("asio_post", rounds, [&] {
    boost::asio::post(io, [&reply] { reply.Set(); });
    reply.WaitAndReset();
  });
  work.reset();
  io.stop();
  loop.join();
}

void DispatcherPost(int rounds) {
  zyn::AsioEventLoop loop(zyn::AsioEventLoop::Options{}, "handoff");
  loop.RunAsync(1);
  Reply reply;
  Measure("dispatcher", rounds, [&] {
    loop.dispatcher().Post([&reply] { reply.Set(); });
    reply.WaitAndReset();
  });
  loop.StopAndWait();
}

// A TCP loopback connection whose far end a thread of its own echoes.
class Echo {
 public:
  static constexpr size_t kSize = 64;

  Echo(boost::asio::io_context& io, int delay_us) : client_(io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(far_io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(far_);
    client_.set_option(tcp::no_delay(true));
    far_.set_option(tcp::no_delay(true));
    echo_ = std::thread([this, delay_us] {
      // The default 50 us timer slack would blur the delay.
      prctl(PR_SET_TIMERSLACK, 1UL);
      char buffer[kSize];
      boost::system::error_code error;
      while (boost::asio::read(far_, boost::asio::buffer(buffer), error) == kSize) {
        if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        if (boost::asio::write(far_, boost::asio::buffer(buffer), error) != kSize) return;
      }
    });
  }
  ~Echo() {
    boost::system::error_code ignored;
    client_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    echo_.join();
  }
  boost::asio::ip::tcp::socket& client() { return client_; }

 private:
  boost::asio::io_context far_io_;
  boost::asio::ip::tcp::socket client_;
  boost::asio::ip::tcp::socket far_{far_io_};
  std::thread echo_;
};

void EchoDirect(int rounds, int delay_us) {
  boost::asio::io_context io(1);
  Echo echo(io, delay_us);
  char out[Echo::kSize] = {}, in[Echo::kSize];
  Measure("echo_direct", rounds, [&] {
    boost::asio::write(echo.client(), boost::asio::buffer(out));
    boost::asio::read(echo.client(), boost::asio::buffer(in));
  });
}

void EchoPost(int rounds, int delay_us) {
  boost::asio::io_context io(1);
  Echo echo(io, delay_us);
  echo.client().non_blocking(true);
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  char out[Echo::kSize] = {}, in[Echo::kSize];
  Reply reply;
  Measure("echo_post", rounds, [&] {
    boost::asio::post(io, [&] {
      boost::asio::write(echo.client(), boost::asio::buffer(out));
      boost::asio::async_read(echo.client(), boost::asio::buffer(in),
                              [&reply](const boost::system::error_code&, size_t) { reply.Set(); });
    });
    reply.WaitAndReset();
  });
  work.reset();
  io.stop();
  loop.join();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20000;
  int delay_us = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--echo-delay-us") == 0 && i + 1 < argc) {
      delay_us = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: handoff_floor [--rounds N] [--echo-delay-us D]\n");
      return 1;
    }
  }
  if (rounds <= 0 || delay_us < 0) {
    std::fprintf(stderr, "handoff_floor: --rounds wants a positive count, --echo-delay-us one >= 0\n");
    return 1;
  }
  CondvarPingPong(rounds);
  AsioPost(rounds);
  DispatcherPost(rounds);
  EchoDirect(rounds, delay_us);
  EchoPost(rounds, delay_us);
  return 0;
}
