#include "platform/runtime/shared_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

// Its poisoning macros do nothing outside AddressSanitizer builds.
#include <sanitizer/asan_interface.h>

namespace zyn {

namespace {

// Large storage, once freed, is kept for the next buffer of about its size.
// A stream of large frames otherwise hands the allocator the same blocks back
// and asks for them again at once, and in between the allocator returns their
// pages to the kernel (a trim), which then faults every page in again as it is
// written. The blocks are kept for the whole process, not per thread: a frame
// is made on one thread and freed on another once it is written.
//
// Sizes from kKeptUnit to kKeptMax are rounded up to a multiple of kKeptUnit,
// so a block fits the next buffer of its class (a payload and the frame that
// carries it differ only by the frame's headers). At most kKeptBytes are kept:
// room for a stream at its egress bound (4 MiB of frames and payloads).
constexpr size_t kKeptUnit = 16 * 1024;
constexpr size_t kKeptMax = 256 * 1024;
constexpr size_t kKeptClasses = kKeptMax / kKeptUnit;
constexpr size_t kKeptBytes = 8 * 1024 * 1024;

// A kept block's first bytes link it to the next block of its class. Under
// AddressSanitizer the rest of a kept block is poisoned, so a buffer used
// after it was freed is still caught.
struct KeptBlock {
  KeptBlock* next;
};

// Never destroyed (std::mutex is trivially destructible): buffers freed while
// the process exits still find them, and blocks left at exit stay reachable.
std::mutex kept_mutex;
KeptBlock* kept_heads[kKeptClasses + 1] = {};
size_t kept_bytes = 0;

bool Keepable(size_t n) { return n >= kKeptUnit && n <= kKeptMax; }
size_t ClassOf(size_t n) { return (n + kKeptUnit - 1) / kKeptUnit; }

// A kept block for n bytes, at most twice their size, or null; `capacity` is
// set to the block's size.
uint8_t* TakeKept(size_t n, size_t* capacity) {
  if (!Keepable(n)) return nullptr;
  const size_t first = ClassOf(n);
  const size_t last = std::min(kKeptClasses, 2 * n / kKeptUnit);
  std::lock_guard<std::mutex> lock(kept_mutex);
  for (size_t c = first; c <= last; ++c) {
    KeptBlock* block = kept_heads[c];
    if (block == nullptr) continue;
    kept_heads[c] = block->next;
    *capacity = c * kKeptUnit;
    kept_bytes -= *capacity;
    ASAN_UNPOISON_MEMORY_REGION(block, *capacity);
    return reinterpret_cast<uint8_t*>(block);
  }
  return nullptr;
}

// Keeps the storage for reuse, or frees it when it is not of a kept size or
// there is no room.
void FreeStorage(uint8_t* data, size_t capacity) {
  if (data == nullptr) return;
  if (Keepable(capacity) && capacity % kKeptUnit == 0) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_bytes + capacity <= kKeptBytes) {
      const size_t c = capacity / kKeptUnit;
      kept_heads[c] = new (data) KeptBlock{kept_heads[c]};
      kept_bytes += capacity;
      ASAN_POISON_MEMORY_REGION(data + sizeof(KeptBlock), capacity - sizeof(KeptBlock));
      return;
    }
  }
  std::free(data);
}

}  // namespace

SharedBuffer::SharedBuffer(size_t size) { resize(size); }

SharedBuffer::~SharedBuffer() { FreeStorage(begin_, capacity()); }

void SharedBuffer::reserve(size_t n) {
  if (n <= capacity()) return;
  const size_t used = size();
  size_t kept_capacity = 0;
  uint8_t* p = TakeKept(n, &kept_capacity);
  if (p != nullptr) {
    if (used != 0) std::memcpy(p, begin_, used);
    FreeStorage(begin_, capacity());
    n = kept_capacity;
  } else {
    if (Keepable(n)) n = ClassOf(n) * kKeptUnit;
    p = static_cast<uint8_t*>(std::realloc(begin_, n));
    if (p == nullptr) throw std::bad_alloc();
  }
  begin_ = p;
  end_ = p + used;
  cap_ = p + n;
}

void SharedBuffer::resize(size_t n) {
  // Growing at least by half the capacity keeps a series of small appends
  // linear in the bytes written.
  if (n > capacity()) reserve(std::max(n, capacity() + capacity() / 2));
  end_ = begin_ + n;
}

void TrimFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

int SharedBuffer::push(size_t) { return 0; }
int SharedBuffer::put(size_t) { return 0; }

}  // namespace zyn
