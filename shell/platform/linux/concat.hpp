#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillora::shell::gtk {

// The parts joined into one text. (GCC's -O3 warns falsely, as -Werror=restrict, about a text
// literal added to a std::string temporary; this builds the text by appending instead.)
[[nodiscard]] inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts)
    out += part;
  return out;
}

}  // namespace quillora::shell::gtk
