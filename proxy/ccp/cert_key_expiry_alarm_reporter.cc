/*
 * Watches the expiry times of the certificates in one file and raises a different event as each
 * nears or passes its end. RefreshCertificate turns the file into records, and polls compare those
 * records with the clock, noting on each what to clear later. The next refresh or destruction uses
 * these notes to send clears before dropping the records. Raises, clears and record changes happen
 * under one mutex, because polls come from another thread.
 */
#include "proxy/ccp/cert_key_expiry_alarm_reporter.h"

#include <ctime>
#include <exception>
#include <utility>

#include "platform/net/x509_certificate.h"
#include "proxy/ccp/expiry_log.h"

namespace zyn::ZynProxy {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kDayS = 86400;
constexpr const char* kPrefix = "CertKeyExpiryAlarmReporter";

int64_t SystemNow() { return static_cast<int64_t>(::time(nullptr)); }

// The third value is the threshold in days. Expiry has 0, and PollCertCheck does not read it: it
// compares the expiry time with the clock directly.
std::vector<util::AlarmReporter::EventType> EventTypes() {
  return {
      {CertKeyExpiryAlarmReporter::kApproachingId, "CERT_EXPIRATION_APPROACHING_EVENT", 30, true},
      {CertKeyExpiryAlarmReporter::kExpiredId, "CERT_EXPIRED_EVENT", 0, false},
      {CertKeyExpiryAlarmReporter::kAboutToExpireId, "CERT_IS_ABOUT_TO_EXPIRE_EVENT", 7, true},
  };
}

}  // namespace

// An empty `now` falls back to the system clock.
CertKeyExpiryAlarmReporter::CertKeyExpiryAlarmReporter(TimerFactory& timers, std::string certificate_file,
                                                       std::function<std::string()> tn_uuid, Clock now,
                                                       const monitoring::EventSource::Options* options)
    : timers_(timers),
      certificate_file_(std::move(certificate_file)),
      tn_uuid_(std::move(tn_uuid)),
      now_(now ? std::move(now) : Clock(SystemNow)),
      alarm_(kPrefix, {&cert_expiry_log_level, kCertExpirySubComponent, nullptr, "threshold"}, EventTypes()) {
  util::AlarmReporter::Polls polls;
  // The source's polls stop before the reporter goes (alarm_ is destroyed
  // first): the raw `this` is safe.
  polls.callback = [this](const unsigned short* ids, int count) { PollingCb(ids, count); };
  polls.ids = {kApproachingId, kExpiredId, kAboutToExpireId};
  // Comes last because polls may start once the source exists, and they use the other members.
  // Until the first refresh there are no records, so an early poll raises nothing.
  alarm_.Create({"zyn_proxy_cert_monitor", 3}, "Failed to start connection alarm", options, &polls);
}

CertKeyExpiryAlarmReporter::~CertKeyExpiryAlarmReporter() {
  {
    // ResetEvents also empties the records, so a poll that gets the lock after this block finds
    // nothing to raise.
    std::lock_guard<std::mutex> guard(certificates_lock_);
    ResetEvents();
  }
  if (restart_timer_) restart_timer_->Cancel();
}

void CertKeyExpiryAlarmReporter::SetSampleHookForTesting(std::function<void(uint16_t, bool)> hook) {
  std::lock_guard<std::mutex> guard(certificates_lock_);
  sample_hook_ = std::move(hook);
}

// The caller holds `certificates_lock_`. The hook and the uuid function therefore run under it and
// must not call back into a method that takes it, as the mutex is not recursive. Without a uuid
// function the entity is empty.
void CertKeyExpiryAlarmReporter::ReportEvent(bool raise, uint16_t id) {
  if (sample_hook_) sample_hook_(id, raise);
  const std::string tn_uuid = tn_uuid_ ? tn_uuid_() : std::string();
  alarm_.Report(id, raise, tn_uuid, {{"entity_id", tn_uuid}});
}

void CertKeyExpiryAlarmReporter::RaiseCertificateExpired() {
  ZYN_CERT_EXPIRY_LOG(INFO).put("CertKeyExpiryAlarmReporter: ZYN-Proxy Raising Event for certificate has expired");
  std::lock_guard<std::mutex> guard(certificates_lock_);
  ReportEvent(true, kExpiredId);
}

// Sends clears only for what the records note. The events belong to the node and not to one
// certificate, so two expired records send the same clear twice. Emptying the records keeps a
// later call from clearing again.
void CertKeyExpiryAlarmReporter::ResetEvents() {
  for (const CertRecord& record : certificates_) {
    if (record.expired) {
      ZYN_CERT_EXPIRY_LOG(INFO).put("CertKeyExpiryAlarmReporter: Resetting Event for certificate has expired");
      ReportEvent(false, kExpiredId);
    }
    if (record.about_to_expire_raised) {
      ZYN_CERT_EXPIRY_LOG(INFO).put("CertKeyExpiryAlarmReporter: Resetting Event for Certificate About to expire");
      ReportEvent(false, kAboutToExpireId);
    }
    if (record.approaching_raised) {
      ZYN_CERT_EXPIRY_LOG(INFO).put(
          "CertKeyExpiryAlarmReporter: Resetting Event for certificate is approaching expiration");
      ReportEvent(false, kApproachingId);
    }
  }
  certificates_.clear();
}

void CertKeyExpiryAlarmReporter::RefreshCertificate() {
  std::vector<net::X509CertificatePtr> chain;
  try {
    // Read before taking the lock, so polls do not wait on file access. If reading throws, the
    // chain stays empty: the old alarms are cleared and no records remain until a later refresh
    // succeeds.
    chain = net::X509Certificate::FromPemFileNew(certificate_file_);
  } catch (const std::exception& e) {
    ZYN_CERT_EXPIRY_LOG(WARNING).put("CertKeyExpiryAlarmReporter: No certificate read from %s: %s",
                                     certificate_file_.c_str(), e.what());
  }
  std::lock_guard<std::mutex> guard(certificates_lock_);
  // Must precede the new records, since the flags that say what to clear live in the old ones.
  ResetEvents();
  for (const auto& certificate : chain) {
    CertRecord record;
    record.expiry = certificate->GetCertExpirationTimeStamp();
    certificates_.push_back(record);
  }
  // Armed once per object; later refreshes leave the timer alone.
  if (first_refresh_) {
    first_refresh_ = false;
    restart_timer_ = timers_.Schedule(kRestartResetDelayS * kNanosPerSecond, [this] { ResetEventsOnRestart(); });
  }
}

// Clears all three events without looking at the records, so it also covers alarms this process
// has no note of. The records stay as they are, and a condition that still holds is raised again
// by its next poll.
void CertKeyExpiryAlarmReporter::ResetEventsOnRestart() {
  std::lock_guard<std::mutex> guard(certificates_lock_);
  ZYN_CERT_EXPIRY_LOG(INFO).put(
      "CertKeyExpiryAlarmReporter: ZYN-Proxy restarted Resetting Event for certificate has expired");
  ReportEvent(false, kExpiredId);
  ZYN_CERT_EXPIRY_LOG(INFO).put(
      "CertKeyExpiryAlarmReporter: ZYN-Proxy restarted Resetting Event for Certificate About to expire");
  ReportEvent(false, kAboutToExpireId);
  ZYN_CERT_EXPIRY_LOG(INFO).put(
      "CertKeyExpiryAlarmReporter: ZYN-Proxy restarted Resetting Event for certificate is approaching expiration");
  ReportEvent(false, kApproachingId);
}

void CertKeyExpiryAlarmReporter::PollingCb(const unsigned short* ids, int count) {
  ZYN_CERT_EXPIRY_LOG(DEBUG).put("CertKeyExpiryAlarmReporter: PollingCb: %d numbers of event received", count);
  // A null array is skipped whatever the count says.
  for (int i = 0; ids != nullptr && i < count; ++i) {
    const unsigned short id = ids[i];
    ZYN_CERT_EXPIRY_LOG(DEBUG).put("CertKeyExpiryAlarmReporter: PollingCb: Event %hu received", id);
    if (id == kApproachingId || id == kExpiredId || id == kAboutToExpireId) {
      PollCertCheck(id);
    } else {
      ZYN_CERT_EXPIRY_LOG(WARNING).put("CertKeyExpiryAlarmReporter: PollingCb: Invalid Event %hu received", id);
    }
  }
}

// Places each record in one band, the most urgent that fits, and raises only if `id` is that
// band's event. With thresholds of 30 and 7 days and an expiry on day 100, approaching is raised
// from day 70, about to expire from day 93 and expired from day 100. Every matching poll raises
// again; the flags do not suppress repeats.
void CertKeyExpiryAlarmReporter::PollCertCheck(uint16_t id) {
  ZYN_CERT_EXPIRY_LOG(DEBUG).put("CertKeyExpiryAlarmReporter: PollCertCheck Invoked");
  // Thresholds in days, the arithmetic in seconds: no date overflows.
  const int64_t approaching_s = static_cast<int64_t>(alarm_.Threshold(kApproachingId)) * kDayS;
  const int64_t about_to_expire_s = static_cast<int64_t>(alarm_.Threshold(kAboutToExpireId)) * kDayS;
  const int64_t now = now_();
  std::lock_guard<std::mutex> guard(certificates_lock_);
  for (CertRecord& record : certificates_) {
    ZYN_CERT_EXPIRY_LOG(DEBUG).put(
        "CertKeyExpiryAlarmReporter: PollCertCheck: %ld currentTime: %ld LastEventRaiseTime %ld",
        static_cast<long>(record.expiry), static_cast<long>(now), static_cast<long>(record.last_raise));
    // Any poll may set this, whatever its `id`, and it holds until the record is dropped, even if
    // the clock is set back.
    if (!record.expired && record.expiry <= now) record.expired = true;
    if (record.expired) {
      if (id == kExpiredId) {
        record.last_raise = now;
        ZYN_CERT_EXPIRY_LOG(DEBUG).put("CertKeyExpiryAlarmReporter: Raising Event for certificate has expired");
        ReportEvent(true, kExpiredId);
      }
      // Leaves the record even when `id` did not match, so an expired certificate never raises the
      // two earlier warnings.
      continue;
    }
    if (now >= record.expiry - about_to_expire_s) {
      if (id == kAboutToExpireId) {
        record.about_to_expire_raised = true;
        record.last_raise = now;
        ZYN_CERT_EXPIRY_LOG(DEBUG).put("CertKeyExpiryAlarmReporter: Raising Event for Certificate About to expire");
        ReportEvent(true, kAboutToExpireId);
      }
      // Likewise, with 5 days left a poll for the approaching event raises nothing.
      continue;
    }
    if (now >= record.expiry - approaching_s && id == kApproachingId) {
      record.approaching_raised = true;
      record.last_raise = now;
      ZYN_CERT_EXPIRY_LOG(DEBUG).put(
          "CertKeyExpiryAlarmReporter: Raising Event for certificate is approaching expiration");
      ReportEvent(true, kApproachingId);
    }
  }
}

}  // namespace zyn::ZynProxy
