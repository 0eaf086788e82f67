/*
 * Looks up and copies HTTP header fields, and matches request routes against patterns one
 * slash-separated segment at a time.
 */
#include "testing/fake_server_support.hpp"

#include <vector>

#include "backend/text/ascii.hpp"

namespace quillora::testing {

std::optional<std::string> find_header(const header_list& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (quillora::text::equals_ignoring_ascii_case(field, name)) {
      // An empty value still comes back as a string, so it differs from the nullopt of an absent
      // header.
      return value;
    }
  }
  return std::nullopt;
}

std::size_t count_headers(const header_list& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [field, value] : headers) {
    n += quillora::text::equals_ignoring_ascii_case(field, name) ? 1 : 0;
  }
  return n;
}

header_list recorded_headers(const boost::beast::http::fields& fields) {
  header_list headers;
  for (const auto& field : fields) {
    // Both are copied because the field's views point into the message's storage; a repeated field
    // keeps one entry per occurrence.
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

namespace {

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    // Empty segments are kept: "a//b" gives "a", "", "b". The views point into `path`.
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    start = slash + 1;
  }
}

}  // namespace

bool route_matches(std::string_view pattern, std::string_view route) {
  const auto want = segments_of(pattern);
  const auto have = segments_of(route);
  if (want.size() != have.size()) {
    return false;
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace quillora::testing
