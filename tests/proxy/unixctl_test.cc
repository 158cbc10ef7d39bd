// The unixctl layer's first use in a process from several threads at once.
// The library sets up some of its process-wide state lazily, without a lock,
// and keeps its command table in a hash without one: the layer must set up
// the one once and write the other one thread at a time.
//
// Each round runs in a forked child, so that it starts from a process that
// has not used the library yet; this binary touches the library nowhere
// else.
#include "proxy/unixctl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zyn::ZynProxy {
namespace {

// Releases `threads` threads into `body` at the same moment.
void RunTogether(int threads, const std::function<void(int)>& body) {
  std::mutex mutex;
  std::condition_variable ready;
  int waiting = 0;
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (++waiting == threads) ready.notify_all();
        ready.wait(lock, [&] { return waiting == threads; });
      }
      body(i);
    });
  }
  for (std::thread& thread : running) thread.join();
}

// Forks a child that runs `round` and exits; the child's wait status.
int InChild(const std::function<void()>& round) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    round();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A listening socket made without the library, for the clients to reach.
int Listen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 512) != 0) {
    return -1;
  }
  return fd;
}

TEST(UnixctlFirstUseTest, ServersAndClientsStartedTogetherInAFreshProcess) {
  zyn::testing::TempDir dir;
  const std::string listening = dir.File("listening.ctl");
  const int listener = Listen(listening);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  constexpr int kThreads = 8;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int status = InChild([&] {
      RunTogether(kThreads, [&](int i) {
        const std::string path = dir.File("r" + std::to_string(round) + "-" + std::to_string(i) + ".ctl");
        if (i % 2) {
          std::unique_ptr<UnixctlClient> client;
          if (UnixctlClient::Connect(listening, client) != 0) ::_exit(4);
        } else {
          std::unique_ptr<UnixctlServer> server;
          if (UnixctlServer::Create(path, server) != 0) ::_exit(3);
          // New names go into the library's command table while the other
          // servers' creations write their built-in commands into it.
          for (int c = 0; c < 8; ++c) {
            server->Register("test/r" + std::to_string(i) + "-" + std::to_string(c), "", 0, 0, [](UnixctlRequest&) {});
          }
          server->RunOnce();
        }
      });
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  ::close(listener);
}

}  // namespace
}  // namespace zyn::ZynProxy
