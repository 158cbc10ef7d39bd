// Small value types and helpers of the runtime.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "platform/runtime/digest.h"
#include "platform/runtime/new_handler.h"
#include "platform/runtime/shared_buffer.h"
#include "platform/runtime/stopwatch.h"
#include "platform/runtime/swap_destroy.h"
#include "platform/runtime/uuid_generator.h"

namespace zyn {
namespace {

TEST(Stopwatch, StoppedKeepsItsTimeRunningGrows) {
  Stopwatch idle;
  EXPECT_FALSE(idle.running());
  EXPECT_EQ(idle.ElapsedNanoseconds(), 0);

  Stopwatch s = Stopwatch::StartNew();
  EXPECT_TRUE(s.running());
  int64_t first = s.ElapsedNanoseconds();
  EXPECT_GE(first, 0);
  // Two readings may fall on the same clock tick, so the loop below reads until the value changes.
  // A strict comparison right after one reading could fail on a coarse clock.
  int64_t second = s.ElapsedNanoseconds();
  while (second == first) second = s.ElapsedNanoseconds();  // the clock moves
  EXPECT_GT(second, first);

  s.Stop();
  EXPECT_FALSE(s.running());
  int64_t frozen = s.ElapsedNanoseconds();
  EXPECT_GE(frozen, second);
  EXPECT_EQ(s.ElapsedNanoseconds(), frozen);
  // Integer division drops the fraction, so 1,999,999 ns counts as 1 ms.
  EXPECT_EQ(s.ElapsedMilliseconds(), frozen / 1'000'000);

  s.Start();  // starts over from 0
  EXPECT_LT(s.ElapsedNanoseconds(), frozen + 1'000'000'000);
}

TEST(UuidGenerator, RandomVersion4UniqueAcrossThreads) {
  uuids::UuidGenerator<policy::threading::Locked> generator;
  constexpr int kThreads = 8, kEach = 5000;
  std::mutex mutex;
  std::set<boost::uuids::uuid> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<boost::uuids::uuid> mine;
      // The threads share one generator, which is why it has the Locked policy. Collecting into a
      // thread's own vector keeps the test's mutex out of this loop, so that mutex does not
      // serialise the calls to the generator.
      for (int i = 0; i < kEach; ++i) mine.push_back(generator());
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so one repeated value among the 8 * 5000 = 40000 would leave the
  // size below 40000.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  auto one = *seen.begin();
  EXPECT_EQ(one.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(one.variant(), boost::uuids::uuid::variant_rfc_4122);

  // Two generators are seeded apart.
  uuids::UuidGenerator<policy::threading::Lockless> other;
  EXPECT_EQ(seen.count(other()), 0u);
}

TEST(DigestToHexString, LowerCaseTwoDigitsPerByteNoSeparators) {
  std::array<uint8_t, 32> digest{};
  // The cast keeps the low byte: i = 1 gives 0x1b, i = 14 gives 0xf8, and i = 15 gives 0x109,
  // stored as 0x09. That value and the 0x00 and 0xff set below show that leading zeros are kept.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 0x11 + 0x0a);
  digest[31] = 0x00;
  digest[30] = 0xff;
  std::string text = crypto::DigestToHexString(digest);
  EXPECT_EQ(text, "0a1b2c3d4e5f708192a3b4c5d6e7f8091a2b3c4d5e6f8091a2b3c4d5e6f7ff00");
  EXPECT_EQ(text.size(), 64u);
}

TEST(SwapDestroy, MemberIsEmptyWhileOldValueIsDestroyed) {
  struct Holder {
    std::function<void()> handler;
  } holder;
  bool empty_during_destruction = false;
  struct Probe {
    Holder* holder;
    bool* result;
    ~Probe() {
      if (holder) *result = !holder->handler;
    }
  };
  // The temporary Probe dies at the end of this statement and already writes true, as the handler
  // is still empty. The shared copy's destructor overwrites that with what it sees, so its later
  // run decides the result.
  auto probe = std::make_shared<Probe>(Probe{&holder, &empty_during_destruction});
  holder.handler = [probe] {};
  // Leaves the handler's capture as the last owner. With this reference still held, the Probe
  // would outlive swap_destroy and its destructor would not run before the checks.
  probe.reset();
  swap_destroy(holder.handler);
  EXPECT_FALSE(holder.handler);
  EXPECT_TRUE(empty_during_destruction);
}

// EXPECT_DEATH runs the statement in a child process and matches the text against its stderr, so
// the test process itself survives.
TEST(TerminatingNewHandlerDeathTest, EndsTheProcess) {
  // Called directly: a failing allocation is intercepted by sanitizers
  // before operator new reaches the handler.
  EXPECT_DEATH(terminating_new_handler(), "out of memory");
}

TEST(SharedBuffer, ResizeKeepsBytesReserveKeepsStorage) {
  SharedBufferPtr buffer(new SharedBuffer(4));
  std::memcpy(buffer->data(), "abcd", 4);
  buffer->reserve(1024);
  // Taken after reserve, which may move the bytes. The resize to 1024 fits the reserved capacity,
  // so this pointer must still hold afterwards.
  const uint8_t* storage = buffer->data();
  EXPECT_EQ(buffer->size(), 4u);
  EXPECT_GE(buffer->capacity(), 1024u);
  buffer->resize(1024);
  EXPECT_EQ(buffer->data(), storage);
  EXPECT_EQ(std::memcmp(buffer->data(), "abcd", 4), 0);
  // Shrinking to 2 gives up "cd": after the next growth only "ab" is compared.
  buffer->resize(2);
  EXPECT_EQ(buffer->size(), 2u);
  buffer->resize(100000);  // may move; keeps the first two bytes
  EXPECT_EQ(std::memcmp(buffer->data(), "ab", 2), 0);
  EXPECT_EQ(buffer->push(8), 0);
  EXPECT_EQ(buffer->put(8), 0);
}

TEST(SharedBuffer, LargeStorageIsReusedByTheNextBufferOfItsSize) {
  // A payload, then the larger frame that carries it: the frame gets the
  // payload's storage back.
  const uint8_t* payload_storage = nullptr;
  {
    SharedBufferPtr payload(new SharedBuffer(64 * 1024 + 3));
    // Kept only to compare addresses. The payload is freed at the end of this block, so the
    // pointer must not be read through afterwards.
    payload_storage = payload->data();
    EXPECT_GE(payload->capacity(), 64 * 1024 + 3u);
  }
  SharedBufferPtr frame(new SharedBuffer());
  frame->resize(4);
  std::memcpy(frame->data(), "abcd", 4);
  // Asks for 65736 bytes, more than the payload's 65539. Getting the same storage back therefore
  // relies on large allocations having room beyond the size asked for. The four bytes written
  // before must be carried over from the old storage.
  frame->reserve(64 * 1024 + 200);
  EXPECT_EQ(frame->data(), payload_storage);
  EXPECT_GE(frame->capacity(), 64 * 1024 + 200u);
  EXPECT_EQ(std::memcmp(frame->data(), "abcd", 4), 0);
  // Growing to the full capacity and filling it checks that the reported capacity is really backed
  // by memory, including the part beyond the 65736 bytes requested.
  frame->resize(frame->capacity());  // all of it is usable
  std::memset(frame->data(), 0x5a, frame->size());

  // Freed again; a buffer of less than half its size does not take it.
  const uint8_t* frame_storage = frame->data();
  frame.reset();
  // 30720 bytes are less than half of the freed storage, so this buffer gets other memory and the
  // large block stays available for the 65636-byte request below.
  SharedBufferPtr small(new SharedBuffer(30 * 1024));
  EXPECT_NE(small->data(), frame_storage);
  EXPECT_LT(small->capacity(), 64 * 1024u);
  SharedBufferPtr same(new SharedBuffer(64 * 1024 + 100));
  EXPECT_EQ(same->data(), frame_storage);
}

TEST(SharedBuffer, LargeBuffersMadeAndFreedOnManyThreadsKeepTheirBytes) {
  // Buffers made on one thread and freed on another, as frames are.
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  std::vector<SharedBufferPtr> handed(kThreads);
  std::mutex handed_mutex;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Varies the sizes from 16384 up to at most 323583 bytes. For t = 1 and i = 1 the sum is
        // 112648, which gives 129032. The largest sum, 3683326, fits an int.
        const size_t size = 16 * 1024 + static_cast<size_t>((i * 7919 + t * 104729) % (300 * 1024));
        SharedBufferPtr buffer(new SharedBuffer(size));
        // Fills with t + 1, not t, so that no buffer holds zeros and a first byte of 0 counts as
        // damage.
        std::memset(buffer->data(), t + 1, size);
        SharedBufferPtr other;
        {
          std::lock_guard<std::mutex> lock(handed_mutex);
          // The slot receives a copy of the pointer, so this buffer stays alive for the check
          // below while the earlier occupant of the slot comes out.
          other = std::exchange(handed[(t + 1) % kThreads], buffer);
        }
        if (other && (other->data()[0] == 0 || other->data()[other->size() - 1] != other->data()[0])) ++bad;
        // Samples one byte in every 4096, which finds storage handed to two live buffers without
        // reading every byte.
        for (size_t k = 0; k < size; k += 4096) {
          if (buffer->data()[k] != t + 1) ++bad;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RefCounted, DeletedWhenTheLastReferenceGoesFromAnyThread) {
  struct Counted : RefCounted<Counted> {
    explicit Counted(std::atomic<int>* d) : deleted(d) {}
    // Counts destructor runs, so a double delete would show as 2 and a leak as 0.
    ~Counted() override { ++*deleted; }
    std::atomic<int>* deleted;
  };
  std::atomic<int> deleted{0};
  boost::intrusive_ptr<Counted> p(new Counted(&deleted));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each closure owns its own reference, and its loop takes and drops another 10000 times, so
    // the eight threads change the same count concurrently.
    threads.emplace_back([copy = p] {
      for (int i = 0; i < 10000; ++i) boost::intrusive_ptr<Counted> local = copy;
    });
  }
  for (auto& t : threads) t.join();
  // The joined threads have destroyed their closures along with the copies in them, which leaves p
  // as the only owner.
  EXPECT_EQ(p->use_count(), 1u);
  EXPECT_EQ(deleted, 0);
  p.reset();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace zyn
