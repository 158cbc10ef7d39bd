#include "platform/runtime/shared_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zyn {

SharedBuffer::SharedBuffer(size_t size) { resize(size); }

SharedBuffer::~SharedBuffer() { std::free(begin_); }

void SharedBuffer::reserve(size_t n) {
  if (n <= capacity()) return;
  size_t used = size();
  auto* p = static_cast<uint8_t*>(std::realloc(begin_, n));
  if (p == nullptr) throw std::bad_alloc();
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

int SharedBuffer::push(size_t) { return 0; }
int SharedBuffer::put(size_t) { return 0; }

}  // namespace zyn
