/*
 * Runs rsyslogd as a child process on a configuration written into a temp dir and reads back the
 * files it produces there. The constructor spawns the daemon without waiting for it, so a caller
 * checks Ready before sending and then polls for output with Written. The methods share dir_, from
 * which the socket and output paths are built, and pid_, which is positive only after a successful
 * spawn.
 */
#include "tests/logging/rsyslogd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zyn::logging::testing {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `done` until it holds or ten seconds pass: rsyslogd tells nobody when
// it has written a file.
template <typename Predicate>
bool WaitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool RsyslogdInstalled() { return access(kRsyslogd, X_OK) == 0; }

Rsyslogd::Rsyslogd(const TempDir& dir, const std::string& extra_conf) : dir_(dir.path()) {
  mkdir((dir_ + "/work").c_str(), 0700);
  // The doubled backslash leaves \n for rsyslog's template to turn into the line end.
  const std::string fields = "%pri%|%programname%|%syslogtag%|%msg%\\n";
  dir.Write("rsyslog.conf", "global(workDirectory=\"" + dir_ +
                                "/work\")\n"
                                "module(load=\"imuxsock\" SysSock.Name=\"" +
                                dir_ +
                                "/log\")\n"
                                "template(name=\"fields\" type=\"string\" string=\"" +
                                fields +
                                "\")\n"
                                "*.* action(type=\"omfile\" file=\"" +
                                dir_ +
                                "/syslog\" template=\"RSYSLOG_FileFormat\")\n"
                                "*.* action(type=\"omfile\" file=\"" +
                                dir_ + "/fields\" template=\"fields\")\n" + extra_conf);
  const std::string conf = dir_ + "/rsyslog.conf";
  const std::string pid_file = dir_ + "/rsyslogd.pid";
  const std::string log = dir_ + "/rsyslogd.err";
  // With -n the daemon stays in the foreground, so pid_ is the daemon itself and the destructor
  // can signal and reap it.
  std::vector<std::string> args = {kRsyslogd, "-n", "-f", conf, "-i", pid_file};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdout is opened first because stderr is then duplicated from it; both end up in rsyslogd.err.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (posix_spawn(&pid_, kRsyslogd, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Rsyslogd::~Rsyslogd() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool Rsyslogd::Ready() const {
  struct stat st {};
  // A failed spawn returns false at once instead of polling for ten seconds.
  return pid_ > 0 && WaitFor([&] { return stat(socket().c_str(), &st) == 0; });
}

std::vector<std::string> Rsyslogd::Written(const std::string& file, std::size_t count) const {
  std::vector<std::string> lines;
  // A file not yet created reads as no lines, so polling goes on. At the deadline the last read is
  // returned: one line, say, when two were asked for.
  WaitFor([&] {
    lines = Lines(ReadFile(dir_ + "/" + file));
    return lines.size() >= count;
  });
  return lines;
}

std::string Rsyslogd::Errors() const { return ReadFile(dir_ + "/rsyslogd.err"); }

}  // namespace zyn::logging::testing
