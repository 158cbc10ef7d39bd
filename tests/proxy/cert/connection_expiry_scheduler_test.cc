// The connection-expiry scheduler on a manual timer factory and clock: the
// timeline of a certificate valid 90 s, the earliest expiry of a chain, a
// certificate valid until 9999, an expired one, a renewal and a missing file.
#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "proxy/ccp/connection_expiry_scheduler.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/support/temp_dir.h"

namespace zyn::ZynProxy {
namespace {

constexpr int64_t kNs = 1000000000;
constexpr int64_t kDay = 86400;

// 9999-12-31T23:59:59Z.
constexpr int64_t kYear9999End = 253402300799;

// Clock and timers are independent: FireAll does not move now_, and moving now_ fires nothing. A
// test therefore sets the clock first and then fires, as the scheduler would find things in real
// time. raised_ counts the expiry events and callbacks_ the later close calls.
class ExpirySchedulerTest : public ::testing::Test {
 protected:
  void WriteCertificates(const std::string& pem) { testing::WriteFileText(cert_file_, pem); }
  // The start of validity lies an hour before start_, so even a certificate that ended at start_ -
  // 60 has a proper period of 3540 s.
  std::string Certificate(int64_t not_after) {
    return testing::MakeCertKeyPair(dir_.path(), start_ - 3600, not_after).cert_pem;
  }
  // The scheduler arms its timer while being built, so a test writes the certificate file before
  // calling this.
  std::unique_ptr<ConnectionExpiryScheduler> NewScheduler() {
    return std::make_unique<ConnectionExpiryScheduler>(
        timers_, cert_file_, [this] { ++raised_; }, [this] { ++callbacks_; }, [this] { return now_; });
  }

  testing::TempDir dir_{"cert-expiry"};
  // Initialized from dir_, as now_ is from start_, so the order of these members matters.
  const std::string cert_file_ = dir_.File("host-cert.pem");
  const int64_t start_ = ::time(nullptr);
  int64_t now_ = start_;
  int raised_ = 0;
  int callbacks_ = 0;
  zyn::testing::ManualTimerFactory timers_;
};

TEST_F(ExpirySchedulerTest, CertificateValid90SecondsRaisesAtExpiryAndCallsBack300SecondsLater) {
  WriteCertificates(Certificate(start_ + 90));
  auto scheduler = NewScheduler();
  EXPECT_EQ(timers_.armed(), 1u);
  EXPECT_EQ(timers_.last_delay_ns(), 90 * kNs);

  now_ = start_ + 90;
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_EQ(raised_, 1);
  // Expiry and close are two steps: the first firing only raises and arms the 300 s timer that
  // leads to the callback.
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(timers_.armed(), 1u);
  EXPECT_EQ(timers_.last_delay_ns(), 300 * kNs);

  now_ += 300;
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(raised_, 1);
  EXPECT_EQ(timers_.armed(), 0u);
}

TEST_F(ExpirySchedulerTest, EarliestExpiryOfTheChainArmsTheTimer) {
  const std::string leaf = Certificate(start_ + 10 * kDay);
  // The earliest certificate sits in the middle, so looking at just the first or the last one
  // would give 10 days instead of 5.
  WriteCertificates(leaf + Certificate(start_ + 5 * kDay) + leaf);
  auto scheduler = NewScheduler();
  EXPECT_EQ(timers_.last_delay_ns(), 5 * kDay * kNs);
}

TEST_F(ExpirySchedulerTest, Year9999CertificateNeverRaisesAFalseExpiry) {
  WriteCertificates(Certificate(kYear9999End));
  auto scheduler = NewScheduler();
  int64_t expiry = 0;
  ASSERT_TRUE(scheduler->GetCertificateExpiry(expiry));
  EXPECT_EQ(expiry, kYear9999End);
  // The expiry is reported in full but the delay is capped. Uncapped, about 2.5e11 s times 1e9 is
  // 2.5e20 ns, beyond the 9.2e18 an int64_t can hold.
  EXPECT_EQ(timers_.last_delay_ns(), ConnectionExpiryScheduler::kMaxDelayS * kNs);
  // The far timer firing (the bound reached) arms again; nothing is raised.
  now_ += ConnectionExpiryScheduler::kMaxDelayS;
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_EQ(raised_, 0);
  EXPECT_EQ(timers_.armed(), 1u);
  EXPECT_GT(timers_.last_delay_ns(), 0);
}

TEST_F(ExpirySchedulerTest, ExpiredCertificateRaisesAtOnce) {
  WriteCertificates(Certificate(start_ - 60));
  auto scheduler = NewScheduler();
  // The time left is -60 s; the delay becomes 0, and the event still comes by way of the timer.
  EXPECT_EQ(timers_.last_delay_ns(), 0);
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_EQ(raised_, 1);
}

TEST_F(ExpirySchedulerTest, RenewalRearmsForTheNewExpiryAndDropsTheOldTimers) {
  WriteCertificates(Certificate(start_ + 90));
  auto scheduler = NewScheduler();
  now_ = start_ + 90;
  timers_.FireAll();  // expired: the close timer is armed
  ASSERT_EQ(timers_.armed(), 1u);

  WriteCertificates(Certificate(start_ + 30 * kDay));
  // Writing the file does not notify the scheduler; it reads the new expiry on this call.
  scheduler->ScheduleExpiryTimer();
  EXPECT_EQ(timers_.armed(), 1u);
  // Counted from the moved clock, not from start_: 2592000 - 90 = 2591910 s.
  EXPECT_EQ(timers_.last_delay_ns(), (30 * kDay - 90) * kNs);
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(ExpirySchedulerTest, MissingOrEmptyFileArmsNothing) {
  // No file has been written yet, so this covers the missing one; the empty one follows.
  auto scheduler = NewScheduler();
  EXPECT_EQ(timers_.armed(), 0u);
  WriteCertificates("");
  scheduler->ScheduleExpiryTimer();
  EXPECT_EQ(timers_.armed(), 0u);
}

}  // namespace
}  // namespace zyn::ZynProxy
