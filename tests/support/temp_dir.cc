/*
 * Makes a uniquely named directory with mkdtemp, writes files into it, and removes the tree in the
 * destructor or, for an object that is never destroyed, from one exit handler that walks a list of
 * paths under a mutex.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zyn::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string path = File(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Checked after close, because buffered bytes may fail only when flushed.
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

namespace {

std::mutex exit_mutex;
std::vector<std::string>* exit_paths = nullptr;

void RemoveExitPaths() {
  std::lock_guard<std::mutex> lock(exit_mutex);
  for (const std::string& path : *exit_paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace

void TempDir::RemoveAtExit() const {
  std::lock_guard<std::mutex> lock(exit_mutex);
  if (!exit_paths) {
    // Not freed, so that the exit handler still finds it.
    exit_paths = new std::vector<std::string>();
    std::atexit(RemoveExitPaths);
  }
  exit_paths->push_back(path_);
}

}  // namespace zyn::testing
