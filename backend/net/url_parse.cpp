#include "backend/net/url_parse.hpp"

#include <cstddef>
#include <string>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace quillora::net {

namespace {

namespace urls = boost::urls;

constexpr std::string_view k_authority_ends = "/?#";

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 reg-name: unreserved, sub-delims and percent-encoded octets.
bool is_reg_name(std::string_view text) noexcept {
  constexpr std::string_view k_other = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && k_other.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Where the authority of `parsed` begins in `text` (just after "scheme://"), where Boost.URL
// ended it, and where it really ends.
struct authority_span {
  std::size_t begin = 0;
  std::size_t parsed_end = 0;
  std::size_t end = 0;
};

authority_span find_authority(std::string_view text, urls::url_view parsed) {
  authority_span span;
  span.begin = parsed.scheme().size() + 3;
  span.parsed_end = span.begin + parsed.encoded_authority().size();
  span.end = text.find_first_of(k_authority_ends, span.begin);
  if (span.end == std::string_view::npos) {
    span.end = text.size();
  }
  return span;
}

// Boost.URL took a dotted quad at the start of a longer reg-name for the whole host. Reads the
// authority by hand; when it is user information, that reg-name and a port of digits only, the
// host is put right on a parse of the same text with a placeholder host.
boost::system::result<urls::url> mend_dotted_quad_host(std::string_view text, urls::url_view parsed,
                                                       const authority_span& span) {
  const auto refused = urls::grammar::error::leftover;
  if (parsed.host_type() != urls::host_type::ipv4) {
    return refused;
  }
  const std::string_view authority = text.substr(span.begin, span.end - span.begin);
  std::size_t host_begin = 0;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!parsed.has_userinfo() || parsed.encoded_userinfo() != authority.substr(0, at)) {
      return refused;
    }
    host_begin = at + 1;
  }
  const std::size_t colon = authority.find(':', host_begin);
  const std::size_t host_end = colon == std::string_view::npos ? authority.size() : colon;
  const std::string_view host = authority.substr(host_begin, host_end - host_begin);
  const std::string_view ipv4 = parsed.encoded_host();
  if (host.size() <= ipv4.size() || host.substr(0, ipv4.size()) != ipv4 || !is_reg_name(host)) {
    return refused;
  }
  if (colon != std::string_view::npos && !is_digits(authority.substr(colon + 1))) {
    return refused;
  }

  std::string placeholder(text.substr(0, span.begin + host_begin));
  placeholder += 'h';
  placeholder += text.substr(span.begin + host_end);
  auto stand_in = urls::parse_uri(placeholder);
  if (!stand_in) {
    return refused;
  }
  const authority_span stand_in_span = find_authority(placeholder, *stand_in);
  if (stand_in_span.parsed_end != stand_in_span.end ||
      stand_in->host_type() != urls::host_type::name) {
    return refused;
  }
  urls::url mended(*stand_in);
  mended.set_encoded_host_name(host);
  if (mended.buffer() != text || mended.host_type() != urls::host_type::name) {
    return refused;
  }
  return mended;
}

}  // namespace

boost::system::result<urls::url> parse_absolute_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return parsed.error();
  }
  if (!parsed->has_authority()) {
    return urls::url(*parsed);
  }
  const authority_span span = find_authority(text, *parsed);
  if (span.parsed_end == span.end) {
    return urls::url(*parsed);
  }
  return mend_dotted_quad_host(text, *parsed, span);
}

}  // namespace quillora::net
