// zyn::WeakCallback0 .. WeakCallback4: a member function of T bound to a weak
// reference to its object, as a copyable callable taking zero to four
// arguments and returning nothing.
//
// Every timer and posted task of the RPC layers is one of these, so a callback
// that outlives its object does nothing: the call operator locks the weak
// reference, and only while that strong reference keeps the object alive does
// it call the member function. A callback whose object is gone returns without
// effect and without error; an owner that wants a trace of the skipped call
// logs it in a callback of its own.
//
// Thread-safety: copies may be made, called and destroyed on any thread;
// locking the weak reference is atomic. What the member function does is the
// object's own business.
#pragma once

#include <memory>
#include <utility>

namespace zyn {

template <class T, class... Args>
class WeakCallback {
 public:
  using Method = void (T::*)(Args...);

  WeakCallback(Method method, std::weak_ptr<T> object) : method_(method), object_(std::move(object)) {}

  void operator()(Args... args) const {
    if (std::shared_ptr<T> self = object_.lock()) {
      ((*self).*method_)(std::forward<Args>(args)...);
    }
  }

 private:
  Method method_;
  std::weak_ptr<T> object_;
};

template <class T>
using WeakCallback0 = WeakCallback<T>;
template <class T, class A1>
using WeakCallback1 = WeakCallback<T, A1>;
template <class T, class A1, class A2>
using WeakCallback2 = WeakCallback<T, A1, A2>;
template <class T, class A1, class A2, class A3>
using WeakCallback3 = WeakCallback<T, A1, A2, A3>;
template <class T, class A1, class A2, class A3, class A4>
using WeakCallback4 = WeakCallback<T, A1, A2, A3, A4>;

}  // namespace zyn
