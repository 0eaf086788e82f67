#pragma once

#include <cstdint>
#include <string_view>

// The application's semantic version, fixed at build time. A header of constants alone, so that
// the composition root can hand the version to the sign-in commands without linking the
// application description.
namespace quillora::app_context {

inline constexpr std::string_view k_version = "0.1.2";
inline constexpr std::uint32_t k_version_major = 0;
inline constexpr std::uint32_t k_version_minor = 1;
inline constexpr std::uint32_t k_version_patch = 2;

}  // namespace quillora::app_context
