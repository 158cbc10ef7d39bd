#include "tests/proxy/cert/openssl_certs.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zyn::testing {
namespace {

// "YYYYMMDDHHMMSSZ", the form openssl ca takes for -startdate and -enddate.
std::string GeneralizedTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

}  // namespace

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

CertKeyPair MakeCertKeyPair(const std::string& dir, int64_t not_before, int64_t not_after, const std::string& key_pem) {
  static std::atomic<int> counter{0};
  const std::string base = dir + "/openssl-" + std::to_string(counter++);
  Run("mkdir -p " + base);
  WriteFileText(base + "/index.txt", "");
  WriteFileText(base + "/serial", "01\n");
  WriteFileText(base + "/ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndir = " + base +
                                      "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                                      "default_md = sha256\npolicy = any\nunique_subject = no\n"
                                      "[any]\ncommonName = supplied\n");
  if (key_pem.empty()) {
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=node -keyout " + base +
        "/key.pem -out " + base + "/req.csr");
  } else {
    WriteFileText(base + "/key.pem", key_pem);
    Run("openssl req -new -key " + base + "/key.pem -subj /CN=node -out " + base + "/req.csr");
  }
  Run("openssl ca -batch -notext -config " + base + "/ca.cnf -selfsign -keyfile " + base + "/key.pem -in " + base +
      "/req.csr -out " + base + "/cert.pem -startdate " + GeneralizedTime(not_before) + " -enddate " +
      GeneralizedTime(not_after));
  return CertKeyPair{ReadFileText(base + "/cert.pem"), ReadFileText(base + "/key.pem")};
}

}  // namespace zyn::testing
