#include "proxy/cert_key_monitor.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "platform/net/rsa_private_key.h"
#include "platform/net/x509_certificate.h"
#include "proxy/log.h"

namespace zyn {

namespace fs = boost::filesystem;

#define MONITOR_LOG(level) ZYN_LOG(::zyn::ZynProxy::cert_monitor_log_level, (level)).subcomp("cert-monitor")

namespace {

constexpr uint64_t kDefaultIntervalMs = 10000;

std::chrono::system_clock::time_point LastWrite(const std::string& path) {
  return std::chrono::system_clock::from_time_t(fs::last_write_time(path));
}

// Nanosecond resolution where the file system has it, so two rewrites in
// the same second still differ.
std::chrono::system_clock::time_point LastWriteExact(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return LastWrite(path);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool Exists(const std::string& path) {
  boost::system::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

}  // namespace

CertKeyMonitor::CertKeyMonitor(TimerFactory& timers, uint64_t interval_ms, std::function<void()> callback,
                               std::string certificate_file, std::string key_file)
    : timers_(timers),
      interval_ms_(interval_ms == 0 ? kDefaultIntervalMs : interval_ms),
      callback_(std::move(callback)),
      certificate_file_(std::move(certificate_file)),
      key_file_(std::move(key_file)) {
  MONITOR_LOG(LibraryLogLevel::INFO).put("CertKeyMonitor::CertKeyMonitor() %p", static_cast<void*>(this));
}

CertKeyMonitor::~CertKeyMonitor() {
  if (timer_) timer_->Cancel();
  timer_.reset();
}

int64_t CertKeyMonitor::period_ns() const { return static_cast<int64_t>(interval_ms_) * 1000000; }

bool CertKeyMonitor::running() {
  std::lock_guard<std::mutex> lock(start_mutex_);
  return running_;
}

void CertKeyMonitor::Run() {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (running_) {
    MONITOR_LOG(LibraryLogLevel::INFO).put("CertKeyMonitor Service Already Running");
    return;
  }
  try {
    certificate_time_ = LastWriteExact(certificate_file_);
    key_time_ = LastWriteExact(key_file_);
    if (!fs::exists(certificate_file_) || !fs::exists(key_file_)) throw std::runtime_error("missing");
  } catch (const std::exception&) {
    MONITOR_LOG(LibraryLogLevel::WARNING)
        .put("Cannot get last modified time for cert and key. Not starting cert change monitoring.");
    return;
  }
  std::weak_ptr<CertKeyMonitor> weak = weak_from_this();
  timer_ = timers_.ScheduleRepeated(period_ns(), [weak] {
    if (auto self = weak.lock()) self->CheckForChange();
  });
  if (timer_) {
    running_ = true;
    MONITOR_LOG(LibraryLogLevel::INFO).put("CertKeyMonitor::Run started");
  }
}

bool CertKeyMonitor::FilesUsable() const {
  const auto key = net::RSAPrivateKey::FromPemFile(key_file_);
  const auto chain = net::X509Certificate::FromPemFileNew(certificate_file_);
  return X509_check_private_key(chain.front()->x509(), key.pkey()) == 1;
}

void CertKeyMonitor::CheckForChange() {
  Time certificate_time{};
  Time key_time{};
  try {
    if (!Exists(certificate_file_) || !Exists(key_file_)) return;
    certificate_time = LastWriteExact(certificate_file_);
    key_time = LastWriteExact(key_file_);
    if (certificate_time == certificate_time_ && key_time == key_time_) return;
    // These very files were found wanting at an earlier poll: said once.
    if (certificate_time == refused_certificate_time_ && key_time == refused_key_time_) return;
    // A renewal may rewrite one file before the other: act only once the
    // pair is usable, and look again when either file changes.
    if (!FilesUsable()) throw std::runtime_error("the key does not match the certificate yet");
    MONITOR_LOG(LibraryLogLevel::INFO)
        .put("Cert change detected. Processing new cert and key %p", static_cast<void*>(this));
    // Recorded whether the callback succeeds or not: a callback that fails
    // (and says why) is not run again at every poll for the same files. A
    // change that lands while it runs differs from these and is seen at the
    // next poll.
    certificate_time_ = certificate_time;
    key_time_ = key_time;
    if (!callback_) throw std::runtime_error("no change callback");
    callback_();
  } catch (const std::exception& e) {
    refused_certificate_time_ = certificate_time;
    refused_key_time_ = key_time;
    MONITOR_LOG(LibraryLogLevel::WARNING).put("Error processing modified cert and key. %s", e.what());
  }
}

}  // namespace zyn
