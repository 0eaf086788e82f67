#pragma once

// Whether this build runs under a sanitizer, for suites whose real-time bounds or figures depend
// on the build's speed. GCC defines __SANITIZE_*__; clang answers __has_feature.

#if defined(__has_feature)
#define QUILLORA_TESTING_HAS_FEATURE(name) __has_feature(name)
#else
#define QUILLORA_TESTING_HAS_FEATURE(name) 0
#endif

namespace quillora::testing {

#if defined(__SANITIZE_THREAD__) || QUILLORA_TESTING_HAS_FEATURE(thread_sanitizer)
inline constexpr bool k_thread_sanitized_build = true;
#else
inline constexpr bool k_thread_sanitized_build = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || QUILLORA_TESTING_HAS_FEATURE(address_sanitizer)
inline constexpr bool k_address_sanitized_build = true;
#else
inline constexpr bool k_address_sanitized_build = false;
#endif

// Under ThreadSanitizer or AddressSanitizer.
inline constexpr bool k_sanitized_build = k_thread_sanitized_build || k_address_sanitized_build;

}  // namespace quillora::testing

#undef QUILLORA_TESTING_HAS_FEATURE
