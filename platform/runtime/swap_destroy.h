// zyn::swap_destroy: empties a member before its old value is destroyed.
//
// The old value is swapped into a temporary, so the member is already empty
// (default-constructed) while the old value's destructor runs; a destructor
// that reaches back into the owner (a handler holding the last reference to
// it) sees the member cleared rather than half destroyed.
#pragma once

#include <utility>

namespace zyn {

template <class T>
void swap_destroy(T& value) {
  T old;
  using std::swap;
  swap(old, value);
}

}  // namespace zyn
