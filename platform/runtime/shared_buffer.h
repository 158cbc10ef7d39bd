// zyn::SharedBuffer: a reference-counted, growable byte buffer, held through
// boost::intrusive_ptr (SharedBufferPtr).
//
// Storage is [begin, capacity); the bytes in use are [begin, end). resize(n)
// keeps the first min(size, n) bytes and may move the storage; after
// reserve(n), resizing up to n keeps the storage in place. Not thread-safe:
// one owner writes it, readers share it once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/runtime/array_view.h"
#include "platform/runtime/ref_counted.h"

namespace zyn {

class SharedBuffer : public RefCounted<SharedBuffer> {
 public:
  SharedBuffer() = default;
  explicit SharedBuffer(size_t size);
  ~SharedBuffer() override;

  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;

  uint8_t* data() { return begin_; }
  const uint8_t* data() const { return begin_; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(cap_ - begin_); }
  bool empty() const { return end_ == begin_; }

  void resize(size_t n);
  void reserve(size_t n);

  array_view<uint8_t> view() { return array_view<uint8_t>(begin_, size()); }
  array_view<const uint8_t> view() const { return array_view<const uint8_t>(begin_, size()); }

  // Hooks for derived buffers; the base returns 0.
  virtual int push(size_t size);
  virtual int put(size_t size);

 private:
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* cap_ = nullptr;
};

using SharedBufferPtr = boost::intrusive_ptr<SharedBuffer>;

// Hands the pages the allocator keeps free back to the system (glibc's
// malloc_trim; nothing elsewhere). For after a large amount of memory was
// freed at once, such as the frames of a connection that held many: the
// allocator otherwise keeps them for the process. Walks the whole heap, so
// it is not for hot paths. Any thread.
void TrimFreedMemory();

}  // namespace zyn
