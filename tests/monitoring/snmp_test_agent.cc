// A stand-in for the node's SNMP agent, for the tests: listens on the
// control socket and, on each wake-up byte "N", replays every ".trp" file of
// the spool directory (in name order) as an SNMPv1 trap with net-snmp's
// snmptrap, then removes the file. Type codes: "100" and "4" are sent as
// strings, "2" as an integer.
//
// Usage: snmp_test_agent SPOOL_DIR CONTROL_SOCKET TARGET
// Prints "ready" once listening and "sent NAME STATUS" per file; ends when
// its standard input closes.
#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs snmptrap for one trap file; its exit status, or -1.
int Replay(const std::string& path, const std::string& target) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 4 || lines.back() != ";") return -1;
  std::vector<std::string> args = {"snmptrap", "-v",     "1", "-c",     "public", "-m", "",
                                   target,     lines[0], "",  lines[1], lines[2], ""};
  for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
    const std::string& binding = lines[i];
    const auto first = binding.find('|');
    const auto second = binding.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos) return -1;
    const std::string type = binding.substr(first + 1, second - first - 1);
    args.push_back(binding.substr(0, first));
    if (type == "2") {
      args.push_back("i");
    } else if (type == "4" || type == "100") {
      args.push_back("s");
    } else {
      return -1;
    }
    args.push_back(binding.substr(second + 1));
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "snmptrap", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ReplayAll(const std::string& spool, const std::string& target) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(spool.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trp") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = spool + "/" + name;
    const int status = Replay(path, target);
    unlink(path.c_str());
    std::printf("sent %s %d\n", name.c_str(), status);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SPOOL_DIR CONTROL_SOCKET TARGET\n", argv[0]);
    return 2;
  }
  const std::string spool = argv[1];
  const std::string socket_path = argv[2];
  const std::string target = argv[3];
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof(addr.sun_path)) return 1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  unlink(socket_path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    std::perror("control socket");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char byte = 0;
    const bool woke = read(conn, &byte, 1) == 1 && byte == 'N';
    close(conn);
    if (woke) ReplayAll(spool, target);
  }
  close(fd);
  unlink(socket_path.c_str());
  return 0;
}
