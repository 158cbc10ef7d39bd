// zyn::net::InlineFunction: a move-only callable wrapper that keeps small
// callables (up to kInlineSize bytes: a shared_ptr and a few pointers, a
// std::function, a boost::bind of a member) inside itself, so that handing a
// completion handler to a connection allocates nothing. Larger callables fall
// back to the heap. Not thread-safe; owned by whoever holds it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace zyn::net {

template <class Sig, size_t kInlineSize = 64>
class InlineFunction;

template <class R, class... Args, size_t kInlineSize>
class InlineFunction<R(Args...), kInlineSize> {
 public:
  InlineFunction() = default;
  InlineFunction(std::nullptr_t) {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, InlineFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  InlineFunction(F&& f) {  // NOLINT: implicit, like std::function
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (!f) return;
    } else if constexpr (std::is_constructible_v<bool, const D&>) {
      // Empty std::function / boost::function stay empty.
      if (!static_cast<bool>(f)) return;
    }
    if constexpr (sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<D>) {
      new (&storage_) D(std::forward<F>(f));
      ops_ = &InlineOps<D>::kOps;
    } else {
      *reinterpret_cast<D**>(&storage_) = new D(std::forward<F>(f));
      ops_ = &HeapOps<D>::kOps;
    }
  }

  InlineFunction(InlineFunction&& other) noexcept { MoveFrom(other); }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(other);
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  InlineFunction(const InlineFunction&) = delete;
  InlineFunction& operator=(const InlineFunction&) = delete;
  ~InlineFunction() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  R operator()(Args... args) { return ops_->invoke(&storage_, std::forward<Args>(args)...); }

  void Reset() {
    if (ops_) {
      ops_->destroy(&storage_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    R (*invoke)(void*, Args&&...);
    void (*move)(void* dst, void* src);
    void (*destroy)(void*);
  };

  template <class D>
  struct InlineOps {
    static R Invoke(void* s, Args&&... args) { return (*static_cast<D*>(s))(std::forward<Args>(args)...); }
    static void Move(void* dst, void* src) {
      new (dst) D(std::move(*static_cast<D*>(src)));
      static_cast<D*>(src)->~D();
    }
    static void Destroy(void* s) { static_cast<D*>(s)->~D(); }
    static constexpr Ops kOps{&Invoke, &Move, &Destroy};
  };

  template <class D>
  struct HeapOps {
    static R Invoke(void* s, Args&&... args) { return (**static_cast<D**>(s))(std::forward<Args>(args)...); }
    static void Move(void* dst, void* src) { *static_cast<D**>(dst) = *static_cast<D**>(src); }
    static void Destroy(void* s) { delete *static_cast<D**>(s); }
    static constexpr Ops kOps{&Invoke, &Move, &Destroy};
  };

  void MoveFrom(InlineFunction& other) {
    if (other.ops_) {
      other.ops_->move(&storage_, &other.storage_);
      ops_ = other.ops_;
      other.ops_ = nullptr;
    }
  }

  std::aligned_storage_t<kInlineSize, alignof(std::max_align_t)> storage_;
  const Ops* ops_ = nullptr;
};

}  // namespace zyn::net
