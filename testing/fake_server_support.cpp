#include "testing/fake_server_support.hpp"

#include "backend/text/ascii.hpp"

namespace quillora::testing {

std::optional<std::string> find_header(const header_list& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (quillora::text::equals_ignoring_ascii_case(field, name)) {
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
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

}  // namespace quillora::testing
