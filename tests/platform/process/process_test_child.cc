// A child for the process tests, told by its arguments what to do:
//   exit N        read standard input to its end, then exit with N
//   copy FILE     copy standard input into FILE, then exit 0
//   signal N      read standard input to its end, then die of signal N
//   args FILE     write its arguments to FILE, one per line, exit 0
//   cat -         copy standard input to standard output as it comes, then
//                 write "done" to standard error, exit 0
//   emit N        write N bytes "x" to standard output, exit 0
//   hang -        close standard output and wait for a signal forever
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  if (mode == "args") {
    std::ofstream out(argv[2]);
    for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  if (mode == "cat") {
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(1, chunk + done, static_cast<size_t>(n - done));
        if (w <= 0) return 104;
        done += w;
      }
    }
    std::cerr << "done";
    return 0;
  }
  if (mode == "emit") {
    std::cout << std::string(static_cast<size_t>(std::atol(argv[2])), 'x');
    return 0;
  }
  if (mode == "hang") {
    close(1);
    for (;;) pause();
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "copy") {
    std::ofstream out(argv[2], std::ios::binary);
    out << input;
    return out ? 0 : 101;
  }
  if (mode == "signal") {
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 102;
  }
  return 103;
}
