// Heap allocation counts of the process, for the forwarding figures of the
// comparison benchmark. malloc and its relatives are interposed (operator new
// goes through malloc), each call counted with one relaxed atomic add before
// it is handed to the C library. The frame buffer's own allocations (making
// an RpcFrame and sizing its storage) are told apart by wrapping
// RpcFrame::Allocate and SharedBuffer::resize/reserve at link time
// (-Wl,--wrap); the frames made are counted there too.
//
// Left out in sanitizer builds, whose runtime owns malloc: every count is
// then -1.
#pragma once

#include <cstdint>

namespace zyn::bench {

struct AllocationCounts {
  int64_t all = -1;           // every heap allocation
  int64_t frame_buffer = -1;  // of them, inside the frame buffer's own calls
  int64_t frames = -1;        // RpcFrame::Allocate calls
};

AllocationCounts CountAllocations();

}  // namespace zyn::bench
