// kUnderSanitizer: whether this test binary (and so the daemon built with
// it) runs under AddressSanitizer or ThreadSanitizer. Their runtimes take
// some signals and resources themselves: a crash is reported and ended by
// the sanitizer's own handler, and the undefined-behaviour checks that come
// with AddressSanitizer here probe memory through a pipe of their own, so a
// process run out of descriptors sees valid objects reported as invalid.
#pragma once

namespace zyn::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// kUnderThreadSanitizer: ThreadSanitizer alone. Its runtime holds a signal
// sent from outside until the thread it lands on reaches a point of its
// own, so a process killed that way may not end.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace zyn::testing
