// zyn::array_view: a pointer and a length; a non-owning view of elements.
#pragma once

#include <cstddef>

namespace zyn {

template <class T>
class array_view {
 public:
  constexpr array_view() = default;
  constexpr array_view(T* data, size_t size) : data_(data), size_(size) {}

  constexpr T* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr T* begin() const { return data_; }
  constexpr T* end() const { return data_ + size_; }
  constexpr T& operator[](size_t i) const { return data_[i]; }

  // The view of `count` elements from `offset`; the caller keeps it in range.
  constexpr array_view subview(size_t offset, size_t count) const { return array_view(data_ + offset, count); }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zyn
