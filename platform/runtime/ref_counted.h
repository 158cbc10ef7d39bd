// Intrusive reference counting for objects shared across the RPC layers
// (buffers, frames, calls). Held through boost::intrusive_ptr.
//
// AddRef and Release may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace zyn {

class IRefCountable {
 public:
  virtual ~IRefCountable() = default;
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;
};

// Adds an atomic 32-bit count to `Base`. Release deletes the object through
// its virtual destructor when the count reaches 0.
template <class T, class Base = IRefCountable>
class RefCounted : public Base {
 public:
  void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const override {
    // acq_rel rather than release plus a standalone acquire fence: the same
    // guarantee, and one that ThreadSanitizer understands.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
  uint32_t use_count() const { return count_.load(std::memory_order_relaxed); }

 protected:
  RefCounted() = default;
  RefCounted(const RefCounted&) : Base(), count_(0) {}
  RefCounted& operator=(const RefCounted&) { return *this; }

 private:
  mutable std::atomic<uint32_t> count_{0};
};

inline void intrusive_ptr_add_ref(const IRefCountable* p) { p->AddRef(); }
inline void intrusive_ptr_release(const IRefCountable* p) { p->Release(); }

}  // namespace zyn
