/*
 * Recognises the text forms of a UUID by length first, since each accepted form has its own, and
 * then checks the characters of that form.
 */
#include "backend/text/uuid_text.hpp"

#include <cstddef>

namespace quillora::text {

namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view t) noexcept {
  if (t.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
  switch (text.size()) {
    case 32:
      for (char c : text) {
        if (!is_hex(c)) {
          return false;
        }
      }
      return true;
    case 36:
      return is_hyphenated_uuid(text);
    case 38:
      return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    case 45:
      // The prefix takes 9 characters and leaves 36 for the hyphenated form. It is compared
      // exactly, so an upper-case prefix is refused.
      return text.substr(0, 9) == "urn:uuid:" && is_hyphenated_uuid(text.substr(9));
    default:
      return false;
  }
}

}  // namespace quillora::text
