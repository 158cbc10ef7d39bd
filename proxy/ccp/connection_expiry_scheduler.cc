/*
 * Turns the end date of a certificate file into two timers that run one after the other.
 * Construction or a later ScheduleExpiryTimer call reads the file and arms the first timer;
 * OnCertificateExpired checks the clock again, raises the alarm and arms the second; OnCloseTimer
 * then runs the owner's callback. The stages share expiry_s_ and the two handles, and a new
 * ScheduleExpiryTimer call restarts the sequence from whichever stage it had reached.
 */
#include "proxy/ccp/connection_expiry_scheduler.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>

#include "platform/net/x509_certificate.h"
#include "proxy/ccp/expiry_log.h"

namespace zyn::ZynProxy {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t SystemNow() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

ConnectionExpiryScheduler::ConnectionExpiryScheduler(TimerFactory& timers, std::string certificate_file,
                                                     std::function<void()> raise_expired,
                                                     std::function<void()> on_expiry, Clock now)
    : timers_(timers),
      certificate_file_(std::move(certificate_file)),
      raise_expired_(std::move(raise_expired)),
      expiry_callback_(std::move(on_expiry)),
      now_(now ? std::move(now) : Clock(SystemNow)) {
  // Arming comes last because it uses the file name and clock set in the initializer list.
  ScheduleExpiryTimer();
}

ConnectionExpiryScheduler::~ConnectionExpiryScheduler() {
  // Either handle may be null: after a failed read neither is set, and the close timer exists only
  // after an expiry.
  if (expiry_timer_) expiry_timer_->Cancel();
  if (close_timer_) close_timer_->Cancel();
}

// A file that throws and a file with no certificates end the same way: false, with expiry_s left
// untouched.
bool ConnectionExpiryScheduler::GetCertificateExpiry(int64_t& expiry_s) const {
  std::vector<net::X509CertificatePtr> chain;
  try {
    chain = net::X509Certificate::FromPemFileNew(certificate_file_);
  } catch (const std::exception&) {
    chain.clear();
  }
  if (chain.empty()) {
    ZYN_CERT_EXPIRY_LOG(WARNING).put("ConnectionExpiryScheduler: Unable to get TN Certificate Stack");
    return false;
  }
  // The node's identity lapses with the first certificate of its chain that
  // does.
  int64_t earliest = chain.front()->GetCertExpirationTimeStamp();
  for (const auto& certificate : chain) earliest = std::min(earliest, certificate->GetCertExpirationTimeStamp());
  expiry_s = earliest;
  return true;
}

void ConnectionExpiryScheduler::ScheduleExpiryTimer() {
  // Both handles go before the file is read, so a failed read leaves nothing armed.
  // OnCertificateExpired also comes here, from inside the expiry timer's callback.
  expiry_timer_.reset();
  close_timer_.reset();
  int64_t expiry_s = 0;
  if (!GetCertificateExpiry(expiry_s)) {
    ZYN_CERT_EXPIRY_LOG(WARNING).put("ConnectionExpiryScheduler: Failed to get Certificate Expiry time");
    return;
  }
  expiry_s_ = expiry_s;
  // With expiry 10000 and now 4000 the delay is 6000 s, logged as 100 mins; a date already past
  // gives 0. The bound of 3153600000 s is about 3.15e18 ns, below the int64_t limit of about
  // 9.22e18.
  const int64_t now_s = now_();
  // In seconds, so that no date overflows; bounded so that the nanoseconds
  // fit the timer's range.
  const int64_t delay_s = expiry_s <= now_s ? 0 : std::min(expiry_s - now_s, kMaxDelayS);
  ZYN_CERT_EXPIRY_LOG(INFO).put("ConnectionExpiryScheduler: TN Certificate Valid for %ld mins",
                                static_cast<long>(delay_s / 60));
  expiry_timer_ = timers_.Schedule(delay_s * kNanosPerSecond, [this] { OnCertificateExpired(); });
}

void ConnectionExpiryScheduler::OnCertificateExpired() {
  // A clock exactly equal to the expiry counts as expired.
  if (now_() < expiry_s_) {
    // Woken before the certificate's end: the delay was bounded, or the
    // wall clock was set back since the arming.
    ScheduleExpiryTimer();
    return;
  }
  ZYN_CERT_EXPIRY_LOG(INFO).put("ConnectionExpiryScheduler: Raising TN certificate expired Alarm");
  if (raise_expired_) raise_expired_();
  ZYN_CERT_EXPIRY_LOG(INFO).put("ConnectionExpiryScheduler: Connection from TN will be closed in 5 mins");
  close_timer_ = timers_.Schedule(kCloseDelayS * kNanosPerSecond, [this] { OnCloseTimer(); });
}

void ConnectionExpiryScheduler::OnCloseTimer() {
  ZYN_CERT_EXPIRY_LOG(WARNING).put(
      "ConnectionExpiryScheduler: TN certificate expired resetting the Client Security Context for TN");
  if (expiry_callback_) expiry_callback_();
}

}  // namespace zyn::ZynProxy
