// The daemon's view of the Open vSwitch unixctl library: a control-socket
// server that one thread serves in a poll loop, and a client connection for
// tools, tests and benchmarks. Every Open vSwitch header stays in
// unixctl.cc; nothing here exposes its types.
//
// The library keeps one process-wide command table (a command name is bound
// to its first registration). UnixctlServer registers each name once with
// a trampoline and finds the handler in the server that is running the
// current pass on this thread, so servers made one after another in one
// process (tests) each reach their own handlers.
//
// A server pauses its accepts while the process is out of descriptors
// (looking again every kAcceptRetryDelay, not spinning on a socket that stays
// readable) and drops a connection that sends more than kMaxRequestBytes
// without a newline before its reply; both are reported through the notice
// handler.
//
// Threading: a UnixctlServer is used by one thread only (the one that
// creates, serves and destroys it); handlers run on it, inside RunOnce. A
// UnixctlClient is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zyn::ZynProxy {

// One request being answered: the command name and its arguments, and the
// connection the reply goes to.
class UnixctlRequest {
 public:
  // args[0] is the command name, args[1..] its arguments.
  const std::vector<std::string>& args() const { return args_; }
  // Sends `text` as the request's successful result. Once per request.
  void Reply(const std::string& text);
  bool replied() const { return replied_; }

 private:
  friend class UnixctlServer;
  friend struct UnixctlTrampoline;
  UnixctlRequest(void* connection, std::vector<std::string> args) : connection_(connection), args_(std::move(args)) {}
  void ReplyError(const std::string& text);

  void* connection_;
  std::vector<std::string> args_;
  bool replied_ = false;
};

class UnixctlServer {
 public:
  using Handler = std::function<void(UnixctlRequest&)>;
  // Called when a handler throws; the request is then answered with an
  // error so its client does not wait for ever.
  using FailureHandler = std::function<void(const char* what)>;
  // Called with a line about the socket itself (accepts paused and resumed,
  // a connection dropped for an overlong request).
  using NoticeHandler = std::function<void(const std::string& text)>;

  // The pause of accepts after one failed for lack of descriptors.
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
  // The most a connection may send without a newline before its reply.
  static constexpr size_t kMaxRequestBytes = 64 * 1024;

  // Creates the socket at `path` with mode 0770 (set on the file, whatever
  // the umask); 0 or the system error number.
  static int Create(const std::string& path, std::unique_ptr<UnixctlServer>& server);
  // The answer of the library's built-in "version" command: "<program>
  // <version>" and the library's own version line. Before any server
  // thread starts: the library reads it without a lock.
  static void SetProgramVersion(const std::string& program, const std::string& version);
  ~UnixctlServer();

  UnixctlServer(const UnixctlServer&) = delete;
  UnixctlServer& operator=(const UnixctlServer&) = delete;

  // Registers a command; the library checks the argument count (min..max)
  // and answers a request outside it itself.
  void Register(const std::string& name, const std::string& usage, int min_args, int max_args, Handler handler);
  void SetFailureHandler(FailureHandler handler) { on_failure_ = std::move(handler); }
  void SetNoticeHandler(NoticeHandler handler) { on_notice_ = std::move(handler); }

  // One pass: accepts connections, reads requests, runs handlers, sends
  // replies.
  void RunOnce();
  // Blocks until the socket, one of its connections or `wake_fd` is ready
  // to read (or a reply is still pending to be written).
  void Wait(int wake_fd);

  const std::string& path() const { return path_; }

 private:
  friend struct UnixctlTrampoline;
  friend struct UnixctlHooks;
  explicit UnixctlServer(void* server, std::string path) : server_(server), path_(std::move(path)) {}
  void Notice(const std::string& text) const;

  void* server_;
  const std::string path_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  FailureHandler on_failure_;
  NoticeHandler on_notice_;
  // Accepts refused in the pause in progress (0: none), since when, and
  // until when the socket is left alone.
  uint64_t refusals_ = 0;
  std::chrono::steady_clock::time_point paused_since_;
  std::chrono::steady_clock::time_point paused_until_;
  // Bytes each accepted connection's stream sent since its last newline or
  // reply.
  std::unordered_map<const void*, size_t> received_;
};

// A persistent client connection to a unixctl socket.
class UnixctlClient {
 public:
  // Connects to `path`; 0 or the system error number.
  static int Connect(const std::string& path, std::unique_ptr<UnixctlClient>& client);
  ~UnixctlClient();

  UnixctlClient(const UnixctlClient&) = delete;
  UnixctlClient& operator=(const UnixctlClient&) = delete;

  struct Result {
    int error = 0;     // transport failure (system error number), else 0
    bool ok = false;   // the server answered with a result, not an error
    std::string text;  // the result's or the error's text
  };
  // Sends `command` with `args` and waits for its answer.
  Result Transact(const std::string& command, const std::vector<std::string>& args);

 private:
  explicit UnixctlClient(void* rpc) : rpc_(rpc) {}
  void* rpc_;
};

}  // namespace zyn::ZynProxy
