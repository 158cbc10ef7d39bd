// zyn::monitoring::EventInstance: the state of one (event type, entity)
// pair: a ring of the last `sample size` samples (bit i is slot i), the
// latest value the client pushed, and whether the pair is reported raised.
//
// No lock of its own: only touched under its event type's lock.
#pragma once

#include <bitset>
#include <cstdint>

namespace zyn::monitoring {

class EventInstance {
 public:
  static constexpr uint8_t kMaxSamples = 16;

  // `sample_size` from 1 to kMaxSamples (the event source refuses others);
  // a larger value is clamped so the ring never leaves its 16 bits.
  explicit EventInstance(uint8_t sample_size)
      : sample_size_(sample_size == 0 ? 1 : (sample_size > kMaxSamples ? kMaxSamples : sample_size)) {}

  // Stores a sample over the oldest one.
  void SetEventInstSample(bool sample) {
    samples_.set(position_, sample);
    position_ = static_cast<uint8_t>((position_ + 1) % sample_size_);
  }
  // The sample stored last.
  bool GetLatestEventInstSample() const { return samples_.test(position_ == 0 ? sample_size_ - 1 : position_ - 1); }
  uint8_t GetNumTrueBits() const { return static_cast<uint8_t>(samples_.count()); }
  bool GetInstanceStatus() const { return instance_status_; }
  void SetInstanceStatus(bool status) { instance_status_ = status; }
  uint8_t GetNumSamples() const { return sample_size_; }
  bool GetLastReported() const { return last_reported_; }
  void SetLastReported(bool reported) { last_reported_ = reported; }

 private:
  uint8_t position_ = 0;  // the slot the next sample overwrites
  uint8_t sample_size_;
  std::bitset<kMaxSamples> samples_;
  bool instance_status_ = false;
  bool last_reported_ = false;
};

}  // namespace zyn::monitoring
