// zyn::ZynProxy::CertKeyExpiryAlarmReporter: the three alarms about the
// node's own certificate (the certificate file's chain): its expiry is
// approaching (event type 17), it is about to expire (21), it has expired
// (19). It is the event source "zyn_proxy_cert_monitor" (feature 3) of the
// monitoring library, on the alarm-reporter pattern (util::AlarmReporter);
// all three types are poll-based: the library calls PollingCb with the due
// ids and the reporter compares each certificate's expiry with the
// thresholds, in days (30 and 7 until the catalogue's settings arrive).
// Polls only raise; a refresh (a new certificate file), the reset 60 s after
// the first refresh and destruction clear what was raised. Every sample's
// entity is the transport-node uuid, its context {"entity_id": "<uuid>"}.
//
// Threads: polls run on the event source's thread, RefreshCertificate,
// RaiseCertificateExpired and the restart reset on the main loop. The
// records have a mutex of their own, taken before the pattern's (which each
// report takes). The destructor clears the raised alarms, cancels the reset
// timer and destroys the event source before the records go.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "monitoring/event_source.h"
#include "platform/runtime/timer.h"
#include "proxy/mpa/util/alarm_reporter.h"

namespace zyn::ZynProxy {

class CertKeyExpiryAlarmReporter {
 public:
  // Wall-clock time in seconds since the epoch.
  using Clock = std::function<int64_t()>;

  static constexpr uint16_t kApproachingId = 17;
  static constexpr uint16_t kExpiredId = 19;
  static constexpr uint16_t kAboutToExpireId = 21;
  static constexpr int64_t kRestartResetDelayS = 60;

  // `tn_uuid` gives the transport-node uuid text at each report; `now`
  // defaults to the system clock; `options` overrides the event source's
  // paths (tests). Creates and starts the event source.
  CertKeyExpiryAlarmReporter(TimerFactory& timers, std::string certificate_file, std::function<std::string()> tn_uuid,
                             Clock now = Clock(), const monitoring::EventSource::Options* options = nullptr);
  ~CertKeyExpiryAlarmReporter();

  CertKeyExpiryAlarmReporter(const CertKeyExpiryAlarmReporter&) = delete;
  CertKeyExpiryAlarmReporter& operator=(const CertKeyExpiryAlarmReporter&) = delete;

  // Clears what the records raised and rebuilds them from the certificate
  // file; the first call arms the restart reset.
  void RefreshCertificate();
  // Raises CERT_EXPIRED_EVENT (the connection-expiry scheduler, at expiry).
  void RaiseCertificateExpired();
  // The poll callback: PollCertCheck for each known id.
  void PollingCb(const unsigned short* ids, int count);
  // One poll of event type `id` over every record.
  void PollCertCheck(uint16_t id);

  // Called with every sample the reporter feeds (id, raise); for tests.
  void SetSampleHookForTesting(std::function<void(uint16_t, bool)> hook);

 private:
  struct CertRecord {
    int64_t expiry = 0;
    int64_t last_raise = 0;
    bool approaching_raised = false;
    bool expired = false;
    bool about_to_expire_raised = false;
  };

  void ReportEvent(bool raise, uint16_t id);
  // With `certificates_lock_` held.
  void ResetEvents();
  void ResetEventsOnRestart();

  TimerFactory& timers_;
  const std::string certificate_file_;
  std::function<std::string()> tn_uuid_;
  Clock now_;
  std::mutex certificates_lock_;  // guards certificates_, first_refresh_, sample_hook_
  std::vector<CertRecord> certificates_;
  bool first_refresh_ = true;
  std::function<void(uint16_t, bool)> sample_hook_;
  TimerHandle restart_timer_;
  // Last, so that the event source (and its polls) goes first.
  util::AlarmReporter alarm_;
};

}  // namespace zyn::ZynProxy
