// The one source file that includes Open vSwitch headers. Its config.h
// comes first, and util.h must be included outside any extern "C" block.
#include <config.h>

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>

// util.h first, outside extern "C": jsonrpc.h and fatal-signal.h have no
// C++ guard of their own, and jsonrpc.h would otherwise pull it in inside
// the block.
#include <util.h>

#include <openvswitch/poll-loop.h>
#include <unixctl.h>
extern "C" {
#include <fatal-signal.h>
#include <jsonrpc.h>
#include <stream.h>
}

#include "proxy/unixctl.h"

namespace zyn::ZynProxy {

namespace {
// The server whose RunOnce is on this thread's stack: the handlers the
// library calls during that pass are looked up in it.
thread_local UnixctlServer* current_server = nullptr;

// The library's fatal-signal module sets itself up on its first use with no
// lock, as if the process were still single-threaded: two threads that get
// there together both set up its mutex, one while the other holds it, and
// the process aborts. Every server and client comes through here first.
void SetUpLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { fatal_signal_init(); });
}

// The library's table of command names is a plain hash with no lock, and
// two threads that write it together corrupt it. Each server's creation
// writes the library's own commands into it, and each new name registered
// is another write: both take this.
std::mutex& CommandTableMutex() {
  static std::mutex mutex;
  return mutex;
}

// The socket's documented mode: owner and group only. The library's bind
// leaves it to the umask.
constexpr mode_t kSocketMode = 0770;
}  // namespace

// The library's own accept, wait and stream calls, wrapped at link time
// (-Wl,--wrap, see proxy/CMakeLists.txt) so that the server running on this
// thread can pause its accepts while descriptors are short and bound what a
// connection sends before a request ends. Outside a server's pass (clients,
// other threads) they are the library's calls unchanged.
extern "C" {
int __real_pstream_accept(struct pstream* pstream, struct stream** stream);
void __real_pstream_wait(struct pstream* pstream);
int __real_stream_recv(struct stream* stream, void* buffer, size_t n);
int __real_stream_send(struct stream* stream, const void* buffer, size_t n);
void __real_stream_close(struct stream* stream);
}

struct UnixctlHooks {
  using Clock = std::chrono::steady_clock;

  static bool Short(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

  static int Accept(UnixctlServer& server, struct pstream* pstream, struct stream** stream) {
    const Clock::time_point now = Clock::now();
    if (server.refusals_ != 0 && now < server.paused_until_) return EAGAIN;
    const int error = __real_pstream_accept(pstream, stream);
    if (error == 0) {
      server.received_[*stream] = 0;
      if (server.refusals_ != 0) {
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(now - server.paused_since_);
        server.Notice("accepting on " + server.path_ + " again after " + std::to_string(server.refusals_) +
                      " refused accepts in " + std::to_string(length.count()) + " ms");
        server.refusals_ = 0;
      }
      return 0;
    }
    if (!Short(error)) return error;
    // Told EAGAIN, the library ends this pass's accepts without a line of
    // its own; the pause ends at the next look after the delay.
    if (server.refusals_++ == 0) {
      server.paused_since_ = now;
      server.Notice("accept on " + server.path_ + " paused: " + std::strerror(error) + "; looking again every " +
                    std::to_string(UnixctlServer::kAcceptRetryDelay.count()) + " ms");
    }
    server.paused_until_ = now + UnixctlServer::kAcceptRetryDelay;
    return EAGAIN;
  }

  // A paused server waits for the end of its pause, not for the socket,
  // which stays readable while connections wait to be accepted.
  static void Wait(UnixctlServer& server, struct pstream* pstream) {
    if (server.refusals_ == 0) {
      __real_pstream_wait(pstream);
      return;
    }
    // Rounded up past the end, so that the loop never wakes just before it
    // and spins until it comes.
    const auto left = server.paused_until_ - Clock::now();
    poll_timer_wait(left.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1 : 0);
  }

  // Counts what a connection sent since its last newline or the last reply
  // it was sent; past the bound the connection fails and the library drops
  // it.
  static int Received(UnixctlServer& server, struct stream* stream, const void* buffer, int n) {
    auto it = server.received_.find(stream);
    if (it == server.received_.end()) return n;
    const char* bytes = static_cast<const char*>(buffer);
    const void* newline = memrchr(bytes, '\n', static_cast<size_t>(n));
    if (newline) {
      it->second = static_cast<size_t>(bytes + n - static_cast<const char*>(newline) - 1);
    } else {
      it->second += static_cast<size_t>(n);
    }
    if (it->second <= UnixctlServer::kMaxRequestBytes) return n;
    server.Notice("closing a connection on " + server.path_ + ": more than " +
                  std::to_string(UnixctlServer::kMaxRequestBytes) + " bytes without a newline");
    server.received_.erase(it);
    return -EMSGSIZE;
  }

  static void Sent(UnixctlServer& server, struct stream* stream) {
    auto it = server.received_.find(stream);
    if (it != server.received_.end()) it->second = 0;
  }

  static void Closed(UnixctlServer& server, struct stream* stream) { server.received_.erase(stream); }
};

extern "C" {
int __wrap_pstream_accept(struct pstream* pstream, struct stream** stream) {
  UnixctlServer* server = current_server;
  return server ? UnixctlHooks::Accept(*server, pstream, stream) : __real_pstream_accept(pstream, stream);
}

void __wrap_pstream_wait(struct pstream* pstream) {
  UnixctlServer* server = current_server;
  if (server) {
    UnixctlHooks::Wait(*server, pstream);
  } else {
    __real_pstream_wait(pstream);
  }
}

int __wrap_stream_recv(struct stream* stream, void* buffer, size_t n) {
  const int got = __real_stream_recv(stream, buffer, n);
  UnixctlServer* server = current_server;
  return got > 0 && server ? UnixctlHooks::Received(*server, stream, buffer, got) : got;
}

int __wrap_stream_send(struct stream* stream, const void* buffer, size_t n) {
  UnixctlServer* server = current_server;
  if (server) UnixctlHooks::Sent(*server, stream);
  return __real_stream_send(stream, buffer, n);
}

void __wrap_stream_close(struct stream* stream) {
  UnixctlServer* server = current_server;
  if (server) UnixctlHooks::Closed(*server, stream);
  __real_stream_close(stream);
}
}

struct UnixctlTrampoline {
  static void Call(struct unixctl_conn* conn, int argc, const char* argv[], void*) {
    std::vector<std::string> args(argv, argv + argc);
    UnixctlRequest request(conn, std::move(args));
    UnixctlServer* server = current_server;
    const UnixctlServer::Handler* handler = nullptr;
    if (server) {
      for (const auto& entry : server->handlers_) {
        if (entry.first == request.args()[0]) handler = &entry.second;
      }
    }
    if (!handler) {
      request.ReplyError("command not served");
      return;
    }
    // No exception may cross the library's C frames.
    try {
      (*handler)(request);
    } catch (const std::exception& e) {
      if (server->on_failure_) server->on_failure_(e.what());
      if (!request.replied()) request.ReplyError("failed to process command");
    } catch (...) {
      if (server->on_failure_) server->on_failure_("unknown exception");
      if (!request.replied()) request.ReplyError("failed to process command");
    }
  }
};

void UnixctlRequest::Reply(const std::string& text) {
  if (replied_) return;
  replied_ = true;
  unixctl_command_reply(static_cast<struct unixctl_conn*>(connection_), text.c_str());
}

void UnixctlRequest::ReplyError(const std::string& text) {
  if (replied_) return;
  replied_ = true;
  unixctl_command_reply_error(static_cast<struct unixctl_conn*>(connection_), text.c_str());
}

int UnixctlServer::Create(const std::string& path, std::unique_ptr<UnixctlServer>& server) {
  SetUpLibraryOnce();
  struct unixctl_server* raw = nullptr;
  int error;
  {
    std::lock_guard<std::mutex> lock(CommandTableMutex());
    error = unixctl_server_create(path.c_str(), &raw);
  }
  if (error) return error;
  if (!raw) return EINVAL;
  // The mode is set on the bound file itself, whatever the umask; until
  // then the umask can only have narrowed it.
  const char* bound = unixctl_server_get_path(raw);
  struct stat st {};
  if (::lstat(bound, &st) != 0) {
    error = errno;
  } else if (!S_ISSOCK(st.st_mode)) {
    error = ENOTSOCK;
  } else if (::chmod(bound, kSocketMode) != 0) {
    error = errno;
  }
  if (error) {
    unixctl_server_destroy(raw);
    return error;
  }
  server.reset(new UnixctlServer(raw, path));
  return 0;
}

UnixctlServer::~UnixctlServer() {
  // Its connections' streams close here: the hooks forget them.
  UnixctlServer* outer = current_server;
  current_server = this;
  unixctl_server_destroy(static_cast<struct unixctl_server*>(server_));
  current_server = outer;
}

void UnixctlServer::Notice(const std::string& text) const {
  if (on_notice_) on_notice_(text);
}

void UnixctlServer::SetProgramVersion(const std::string& program, const std::string& version) {
  SetUpLibraryOnce();
  ovs_set_program_name(program.c_str(), version.c_str());
}

void UnixctlServer::Register(const std::string& name, const std::string& usage, int min_args, int max_args,
                             Handler handler) {
  handlers_.emplace_back(name, std::move(handler));
  // The library keeps the first registration of a name for the life of
  // the process: it copies the name and keeps the usage pointer, so the
  // usage is handed over as a copy, once.
  static std::set<std::string>* registered = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(CommandTableMutex());
  if (!registered->insert(name).second) return;
  unixctl_command_register(name.c_str(), xstrdup(usage.c_str()), min_args, max_args, &UnixctlTrampoline::Call, nullptr);
}

void UnixctlServer::RunOnce() {
  UnixctlServer* outer = current_server;
  current_server = this;
  try {
    unixctl_server_run(static_cast<struct unixctl_server*>(server_));
  } catch (...) {
    current_server = outer;
    throw;
  }
  current_server = outer;
}

void UnixctlServer::Wait(int wake_fd) {
  UnixctlServer* outer = current_server;
  current_server = this;
  unixctl_server_wait(static_cast<struct unixctl_server*>(server_));
  current_server = outer;
  if (wake_fd >= 0) poll_fd_wait(wake_fd, POLLIN);
  poll_block();
}

int UnixctlClient::Connect(const std::string& path, std::unique_ptr<UnixctlClient>& client) {
  SetUpLibraryOnce();
  struct jsonrpc* rpc = nullptr;
  const int error = unixctl_client_create(path.c_str(), &rpc);
  if (error) return error;
  client.reset(new UnixctlClient(rpc));
  return 0;
}

UnixctlClient::~UnixctlClient() { jsonrpc_close(static_cast<struct jsonrpc*>(rpc_)); }

UnixctlClient::Result UnixctlClient::Transact(const std::string& command, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  char* result = nullptr;
  char* error = nullptr;
  Result out;
  out.error = unixctl_client_transact(static_cast<struct jsonrpc*>(rpc_), command.c_str(),
                                      static_cast<int>(argv.size()), argv.data(), &result, &error);
  if (out.error == 0) {
    out.ok = error == nullptr;
    if (result) out.text = result;
    if (error) out.text = error;
    // The library ends every reply with a newline of its own.
    if (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  }
  free(result);
  free(error);
  return out;
}

}  // namespace zyn::ZynProxy
