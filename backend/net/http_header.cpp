/*
 * Builds, prints and checks request headers. `check_headers` applies the name and value tests to
 * each header in turn and stops at the first one that fails; the tests work on single bytes,
 * without any locale.
 */
#include "backend/net/http_header.hpp"

#include <utility>

#include "backend/text/ascii.hpp"

namespace quillora::net {

namespace {

// Letters, digits and the listed marks only. Space, colon and bytes from 0x80 up fall through to
// false, so "X Key" is refused at its space.
bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

http_header make_header(std::string name, std::string value) {
  return http_header{std::move(name), std::move(value), false};
}

http_header make_sensitive_header(std::string name, std::string value) {
  return http_header{std::move(name), std::move(value), true};
}

std::ostream& operator<<(std::ostream& out, const http_header& header) {
  out << header.name << ": ";
  if (header.sensitive) {
    return out << "[sensitive]";
  }
  return out << header.value;
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (char ch : value) {
    // Plain char may be signed: byte 0xE9 would then be -23, below 0x20, and be refused. As
    // unsigned it is 233 and passes. An empty value passes too.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  return text::equals_ignoring_ascii_case(a, b);
}

boost::system::result<void, net_error> check_headers(
    std::span<const http_header> headers, std::initializer_list<std::string_view> reserved) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const http_header& header = headers[i];
    // The name is tested first because the two later errors print it.
    if (!is_valid_header_name(header.name)) {
      // The name itself may hold the offending bytes, so only its position is told.
      return make_net_error(
          net_error_kind::invalid_header,
          "Request header " + std::to_string(i + 1) + " has a name that is not a valid HTTP token");
    }
    for (std::string_view name : reserved) {
      if (header_name_equals(header.name, name)) {
        return make_net_error(net_error_kind::invalid_header,
                              "Request header " + header.name + " is written by the client itself");
      }
    }
    if (!is_valid_header_value(header.value)) {
      return make_net_error(net_error_kind::invalid_header,
                            "The value of request header " + header.name +
                                " holds a control character (CR, LF, NUL or another)");
    }
  }
  // For a result without a value this is success; an empty list of headers ends here as well.
  return {};
}

}  // namespace quillora::net
