#include "testing/fake_server_support.hpp"

namespace quillora::testing {

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> find_header(const header_list& headers, std::string_view name)
{
    for (const auto& [field, value] : headers) {
        if (same_name(field, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t count_headers(const header_list& headers, std::string_view name)
{
    std::size_t n = 0;
    for (const auto& [field, value] : headers) {
        n += same_name(field, name) ? 1 : 0;
    }
    return n;
}

header_list recorded_headers(const boost::beast::http::fields& fields)
{
    header_list headers;
    for (const auto& field : fields) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return headers;
}

} // namespace quillora::testing
