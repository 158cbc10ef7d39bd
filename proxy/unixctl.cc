// The one source file that includes Open vSwitch headers. Its config.h
// comes first, and util.h must be included outside any extern "C" block.
#include <config.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

// util.h first, outside extern "C": jsonrpc.h and fatal-signal.h have no
// C++ guard of their own, and jsonrpc.h would otherwise pull it in inside
// the block.
#include <util.h>

#include <openvswitch/poll-loop.h>
#include <unixctl.h>
extern "C" {
#include <fatal-signal.h>
#include <jsonrpc.h>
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
}  // namespace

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
  server.reset(new UnixctlServer(raw, path));
  return 0;
}

void UnixctlServer::SetProgramVersion(const std::string& program, const std::string& version) {
  SetUpLibraryOnce();
  ovs_set_program_name(program.c_str(), version.c_str());
}

UnixctlServer::~UnixctlServer() { unixctl_server_destroy(static_cast<struct unixctl_server*>(server_)); }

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
  unixctl_server_wait(static_cast<struct unixctl_server*>(server_));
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
