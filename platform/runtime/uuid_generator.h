// zyn::uuids::UuidGenerator: makes random 16-byte (version 4) uuids.
//
// The generator state is a Mersenne twister seeded once from the operating
// system's entropy, so a uuid costs no system call. The ThreadingPolicy
// guards that state: with zyn::policy::threading::Locked the generator may be
// called from any thread; with Lockless its owner serialises the calls.
#pragma once

#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "platform/runtime/threading_policy.h"

namespace zyn::uuids {

template <class ThreadingPolicy>
class UuidGenerator {
 public:
  UuidGenerator() = default;
  UuidGenerator(const UuidGenerator&) = delete;
  UuidGenerator& operator=(const UuidGenerator&) = delete;

  // Returns a new random uuid.
  boost::uuids::uuid operator()() {
    std::lock_guard<ThreadingPolicy> guard(lock_);
    return generator_();
  }

 private:
  ThreadingPolicy lock_;
  boost::uuids::random_generator_mt19937 generator_;
};

}  // namespace zyn::uuids
