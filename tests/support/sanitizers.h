// kUnderSanitizer: whether this test binary (and so the daemon built with
// it) runs under AddressSanitizer or ThreadSanitizer. Their runtimes take
// some signals and resources themselves: a crash is reported and ended by
// the sanitizer's own handler, and the undefined-behaviour checks that come
// with AddressSanitizer here probe memory through a pipe of their own, so a
// process run out of descriptors sees valid objects reported as invalid.
// kUnderThreadSanitizer: ThreadSanitizer alone. Its runtime holds a signal
// sent from outside until the thread it lands on reaches a point of its
// own, so a process killed that way may not end.
#pragma once

// GCC says so with __SANITIZE_*__, clang with __has_feature.
#if defined(__has_feature)
#define ZYN_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define ZYN_TEST_HAS_FEATURE(name) 0
#endif

namespace zyn::testing {

#if defined(__SANITIZE_ADDRESS__) || ZYN_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || ZYN_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

inline constexpr bool kUnderSanitizer = kUnderAddressSanitizer || kUnderThreadSanitizer;

}  // namespace zyn::testing

#undef ZYN_TEST_HAS_FEATURE
