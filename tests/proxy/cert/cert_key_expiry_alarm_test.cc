// The certificate-expiry alarm on a manual clock and timer factory: which
// poll raises what in each window, a chain whose second certificate expires
// first, a certificate valid until 9999, the clears of a refresh and of the
// restart reset, and polls on another thread while the records are rebuilt.
// No event source is made (the catalogue path leads nowhere); the samples
// are seen through the reporter's test hook.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/ccp/cert_key_expiry_alarm_reporter.h"
#include "tests/platform/runtime/manual_timer_factory.h"
#include "tests/proxy/cert/openssl_certs.h"
#include "tests/support/temp_dir.h"

namespace zyn::ZynProxy {
namespace {

using Sample = std::pair<uint16_t, bool>;
constexpr int64_t kDay = 86400;
constexpr int64_t kYear9999End = 253402300799;
constexpr uint16_t kApproaching = CertKeyExpiryAlarmReporter::kApproachingId;
constexpr uint16_t kExpired = CertKeyExpiryAlarmReporter::kExpiredId;
constexpr uint16_t kAboutToExpire = CertKeyExpiryAlarmReporter::kAboutToExpireId;

class CertExpiryAlarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("cert-alarm");
    const int64_t now = ::time(nullptr);
    expiry_ = now + 60 * kDay;
    single_ = new std::string(testing::MakeCertKeyPair(dir_->path(), now - kDay, expiry_).cert_pem);
    // A leaf valid 40 days more than the chain certificate behind it.
    chain_ =
        new std::string(testing::MakeCertKeyPair(dir_->path(), now - kDay, expiry_ + 37 * kDay).cert_pem + *single_);
    far_ = new std::string(testing::MakeCertKeyPair(dir_->path(), now - kDay, kYear9999End).cert_pem);
  }
  static void TearDownTestSuite() {
    delete single_;
    delete chain_;
    delete far_;
    delete dir_;
  }

  std::unique_ptr<CertKeyExpiryAlarmReporter> NewReporter(const std::string& pem) {
    testing::WriteFileText(cert_file_, pem);
    monitoring::EventSource::Options options;
    options.catalog_path = temp_.File("no-catalogue.json");
    auto reporter = std::make_unique<CertKeyExpiryAlarmReporter>(
        timers_, cert_file_, [] { return std::string("3f1a2b4c-5d6e-4f70-8192-a3b4c5d6e7f8"); },
        [this] { return now_.load(); }, &options);
    reporter->SetSampleHookForTesting([this](uint16_t id, bool raise) {
      std::lock_guard<std::mutex> guard(mutex_);
      samples_.emplace_back(id, raise);
    });
    reporter->RefreshCertificate();
    return reporter;
  }
  std::vector<Sample> TakeSamples() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(samples_, {});
  }
  // The samples of one poll of each id, in the order 17, 19, 21.
  std::vector<Sample> PollAll(CertKeyExpiryAlarmReporter& reporter) {
    const unsigned short ids[] = {kApproaching, kExpired, kAboutToExpire};
    reporter.PollingCb(ids, 3);
    return TakeSamples();
  }

  static testing::TempDir* dir_;
  static int64_t expiry_;
  static std::string* single_;
  static std::string* chain_;
  static std::string* far_;

  testing::TempDir temp_{"cert-alarm-case"};
  const std::string cert_file_ = temp_.File("host-cert.pem");
  std::atomic<int64_t> now_{0};
  zyn::testing::ManualTimerFactory timers_;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

testing::TempDir* CertExpiryAlarmTest::dir_ = nullptr;
int64_t CertExpiryAlarmTest::expiry_ = 0;
std::string* CertExpiryAlarmTest::single_ = nullptr;
std::string* CertExpiryAlarmTest::chain_ = nullptr;
std::string* CertExpiryAlarmTest::far_ = nullptr;

TEST_F(CertExpiryAlarmTest, EachWindowRaisesOnlyItsOwnEvent) {
  struct Case {
    int64_t before_expiry_s;
    std::vector<Sample> raised;
  };
  const Case cases[] = {
      {31 * kDay, {}},
      {30 * kDay, {{kApproaching, true}}},
      {20 * kDay, {{kApproaching, true}}},
      {7 * kDay, {{kAboutToExpire, true}}},
      {5 * kDay, {{kAboutToExpire, true}}},
      {0, {{kExpired, true}}},
      {-kDay, {{kExpired, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before_expiry_s);
    now_ = expiry_ - c.before_expiry_s;
    auto reporter = NewReporter(*single_);
    TakeSamples();
    EXPECT_EQ(PollAll(*reporter), c.raised);
  }
}

TEST_F(CertExpiryAlarmTest, TheChainCertificateExpiringFirstRaisesForTheNode) {
  now_ = expiry_ - 3 * kDay;
  auto reporter = NewReporter(*chain_);
  EXPECT_EQ(PollAll(*reporter), (std::vector<Sample>{{kAboutToExpire, true}}));
}

TEST_F(CertExpiryAlarmTest, Year9999CertificateRaisesNothing) {
  now_ = ::time(nullptr);
  auto reporter = NewReporter(*far_);
  EXPECT_TRUE(PollAll(*reporter).empty());
  now_ = int64_t{253000000000};  // still 12 years before its end
  EXPECT_TRUE(PollAll(*reporter).empty());
}

TEST_F(CertExpiryAlarmTest, RefreshAndRestartResetClearWhatWasRaised) {
  now_ = expiry_ - 5 * kDay;
  auto reporter = NewReporter(*single_);
  EXPECT_EQ(PollAll(*reporter), (std::vector<Sample>{{kAboutToExpire, true}}));

  // A renewed file: the old record's alarm is cleared, the new one is quiet.
  testing::WriteFileText(cert_file_, *far_);
  reporter->RefreshCertificate();
  EXPECT_EQ(TakeSamples(), (std::vector<Sample>{{kAboutToExpire, false}}));
  EXPECT_TRUE(PollAll(*reporter).empty());

  // The restart reset, armed by the first refresh only, clears all three.
  EXPECT_EQ(timers_.armed(), 1u);
  EXPECT_EQ(timers_.last_delay_ns(), int64_t{60} * 1000000000);
  EXPECT_EQ(timers_.FireAll(), 1u);
  EXPECT_EQ(TakeSamples(), (std::vector<Sample>{{kExpired, false}, {kAboutToExpire, false}, {kApproaching, false}}));

  // The expired alarm of the scheduler, and its clear when the reporter goes.
  now_ = expiry_;
  testing::WriteFileText(cert_file_, *single_);
  reporter->RefreshCertificate();
  reporter->RaiseCertificateExpired();
  EXPECT_EQ(PollAll(*reporter), (std::vector<Sample>{{kExpired, true}, {kExpired, true}}));
  reporter.reset();
  EXPECT_EQ(TakeSamples(), (std::vector<Sample>{{kExpired, false}}));
}

TEST_F(CertExpiryAlarmTest, PollsOnTheSourceThreadWhileTheRecordsAreRebuilt) {
  now_ = expiry_ - 5 * kDay;
  auto reporter = NewReporter(*chain_);
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    const unsigned short ids[] = {kAboutToExpire};
    while (!stop) reporter->PollingCb(ids, 1);
  });
  for (int i = 0; i < 50; ++i) reporter->RefreshCertificate();
  stop = true;
  poller.join();
  TakeSamples();
  // The chain certificate's record only: the leaf is 42 days from its end.
  EXPECT_EQ(PollAll(*reporter), (std::vector<Sample>{{kAboutToExpire, true}}));
}

}  // namespace
}  // namespace zyn::ZynProxy
