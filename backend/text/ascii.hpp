#pragma once

// Header-only, so that libraries which link nothing else from backend/text (the network layer, the
// test servers) can use it.

#include <cstddef>
#include <string_view>

namespace quillora::text {

// True when `a` and `b` are equal once A-Z are taken as a-z; every other byte compares as it is.
// Reads no byte outside the two views.
[[nodiscard]] inline constexpr bool equals_ignoring_ascii_case(std::string_view a,
                                                               std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace quillora::text
