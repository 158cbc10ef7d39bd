/*
 * Puts counting versions of the C allocation functions in front of glibc's __libc_ ones, and
 * attributes part of the count to the frame buffer. A wrapped call raises a per-thread depth while
 * it runs, and an allocation counted on that thread meanwhile adds to both totals. The totals only
 * grow, so the figure for a stretch of work is the difference of two CountAllocations reads.
 */
#include "bench/compare/alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#ifdef ZYN_COUNT_ALLOCATIONS

#include "rpc/wire/rpc_frame.h"

namespace {

// Constant-initialized, so allocations made by static constructors before main are counted too.
std::atomic<int64_t> all_allocations{0};
std::atomic<int64_t> frame_buffer_allocations{0};
std::atomic<int64_t> frames{0};
// A depth rather than a flag: should one wrapped call reach another, it goes 1, 2, 1 and the rest
// of the outer call is still attributed.
thread_local int in_frame_buffer = 0;

// Must not allocate itself, or malloc would recurse without end.
void Count() {
  all_allocations.fetch_add(1, std::memory_order_relaxed);
  if (in_frame_buffer > 0) frame_buffer_allocations.fetch_add(1, std::memory_order_relaxed);
}

struct FrameBufferScope {
  FrameBufferScope() { ++in_frame_buffer; }
  ~FrameBufferScope() { --in_frame_buffer; }
};

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  // Counts one per call, even if the block grows in place.
  Count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* p = __libc_memalign(alignment, size);
  // Failure is reported by the return value, with *out left untouched.
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// The link-time wraps (see CMakeLists.txt): __real_X is the library's X.
zyn::rpc::RpcFramePtr _ZN3zyn3rpc8RpcFrame8AllocateENS1_11FrameFormatE(zyn::rpc::RpcFrame::FrameFormat);
zyn::rpc::RpcFramePtr __real__ZN3zyn3rpc8RpcFrame8AllocateENS1_11FrameFormatE(zyn::rpc::RpcFrame::FrameFormat);
void __real__ZN3zyn12SharedBuffer6resizeEm(zyn::SharedBuffer* buffer, size_t n);
void __real__ZN3zyn12SharedBuffer7reserveEm(zyn::SharedBuffer* buffer, size_t n);

zyn::rpc::RpcFramePtr __wrap__ZN3zyn3rpc8RpcFrame8AllocateENS1_11FrameFormatE(zyn::rpc::RpcFrame::FrameFormat format) {
  frames.fetch_add(1, std::memory_order_relaxed);
  FrameBufferScope scope;
  return __real__ZN3zyn3rpc8RpcFrame8AllocateENS1_11FrameFormatE(format);
}
void __wrap__ZN3zyn12SharedBuffer6resizeEm(zyn::SharedBuffer* buffer, size_t n) {
  FrameBufferScope scope;
  __real__ZN3zyn12SharedBuffer6resizeEm(buffer, n);
}
void __wrap__ZN3zyn12SharedBuffer7reserveEm(zyn::SharedBuffer* buffer, size_t n) {
  FrameBufferScope scope;
  __real__ZN3zyn12SharedBuffer7reserveEm(buffer, n);
}
}  // extern "C"

zyn::bench::AllocationCounts zyn::bench::CountAllocations() {
  // Three separate loads, not one snapshot: with other threads allocating, the totals may be
  // slightly out of step.
  return AllocationCounts{all_allocations.load(std::memory_order_relaxed),
                          frame_buffer_allocations.load(std::memory_order_relaxed),
                          frames.load(std::memory_order_relaxed)};
}

#else

zyn::bench::AllocationCounts zyn::bench::CountAllocations() { return AllocationCounts{}; }

#endif
