/*
 * Turns a request path into an answer. `serve_asset` decodes the path, builds candidate names,
 * passes each through `to_asset_key` and reads the surviving key through the source in
 * `served_assets`; the first bytes found end the search and decide type and policy. `table_assets`
 * supplies a source over an asset table, which decompresses on each read. Decoding must come
 * before the key check, so that an escaped "%2e%2e" is judged as "..".
 */
#include "backend/app_context/asset_serving.hpp"

#include <array>
#include <utility>

#include "backend/app_context/content_policy.hpp"

namespace quillora::app_context {

namespace {

constexpr std::string_view k_index_page = "index.html";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative and
// count as control characters.
bool is_unsafe_byte(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f || c == '\\';
}

// Only `text` is folded to lower case, so `suffix` must be given in lower case already.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) noexcept {
  if (text.size() < suffix.size())
    return false;
  const auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i])
      return false;
  }
  return true;
}

struct magic_type {
  std::string_view prefix;
  std::string_view type;
};

// Binary formats recognised from their first bytes; WebP also needs its tag at offset 8.
constexpr std::array<magic_type, 4> k_magic_types{{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {"RIFF", "image/webp"},
}};

std::optional<std::string_view> sniffed_type(std::span<const std::uint8_t> body) noexcept {
  const std::string_view bytes{reinterpret_cast<const char*>(body.data()), body.size()};
  for (const auto& magic : k_magic_types) {
    if (!bytes.starts_with(magic.prefix))
      continue;
    // "RIFF" also starts other formats such as WAV. The length test comes first because `substr(8,
    // 4)` throws on fewer than 8 bytes, which would end the program in a noexcept function.
    if (magic.type == "image/webp" && (bytes.size() < 12 || bytes.substr(8, 4) != "WEBP"))
      continue;
    return magic.type;
  }
  return std::nullopt;
}

// A carriage return or line feed in the value could start a new header line, so control characters
// rule it out.
bool is_header_safe(std::string_view value) noexcept {
  if (value.empty())
    return false;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

}  // namespace

served_assets table_assets(const asset_table& table) {
  served_assets assets;
  // The table is captured by reference, while the script hashes below are copied into strings.
  assets.read = [&table](std::string_view key) {
    asset_read_result result;
    const auto* entry = find_asset(table, key);
    if (entry == nullptr)
      return result;
    auto bytes = decompress_asset(*entry);
    if (!bytes) {
      result.status = asset_status::unreadable;
      return result;
    }
    result.status = asset_status::found;
    result.bytes = std::move(*bytes);
    return result;
  };
  assets.script_hashes.assign(table.script_hashes.begin(), table.script_hashes.end());
  return assets;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after "%": in "a%4" `i` is 1, and 1 + 2 reaches the size 3.
    if (i + 2 >= text.size())
      return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    // The decoded byte is not scanned again, so "%2541" gives "%41" and not "A".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<std::string> to_asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  std::size_t begin = 0;
  while (begin <= path.size()) {
    auto end = path.find('/', begin);
    if (end == std::string_view::npos)
      end = path.size();
    const auto segment = path.substr(begin, end - begin);
    // Stepping past the separator also ends the loop: for the last segment `end` is the size, so
    // `begin` becomes size + 1. "/a//b/" thus yields "/a/b", its empty segments skipped.
    begin = end + 1;
    if (segment.empty())
      continue;
    if (segment == "." || segment == "..")
      return std::nullopt;
    for (const char c : segment) {
      if (is_unsafe_byte(c))
        return std::nullopt;
    }
    key += '/';
    key += segment;
  }
  if (key.empty())
    return std::nullopt;
  return key;
}

std::string_view content_type_for(std::string_view path,
                                  std::span<const std::uint8_t> body) noexcept {
  if (const auto sniffed = sniffed_type(body))
    return *sniffed;
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (ends_with_ascii_nocase(name, ".css"))
    return "text/css";
  if (ends_with_ascii_nocase(name, ".js") || ends_with_ascii_nocase(name, ".mjs"))
    return "text/javascript";
  if (ends_with_ascii_nocase(name, ".json"))
    return "application/json";
  if (ends_with_ascii_nocase(name, ".svg"))
    return "image/svg+xml";
  return "text/html";
}

shell::origin_answer serve_asset(const served_assets& assets, std::string_view path,
                                 std::string_view origin) {
  if (path.ends_with('/'))
    path.remove_suffix(1);
  const auto decoded = percent_decode(path);
  std::string requested{k_index_page};
  if (decoded && !decoded->empty())
    requested = decoded->starts_with('/') ? decoded->substr(1) : *decoded;

  // A path whose escapes do not decode names no asset: only the overlay page is tried.
  std::array<std::string, 4> candidates;
  std::size_t count = 0;
  if (decoded) {
    candidates[count++] = requested;
    candidates[count++] = requested + ".html";
    candidates[count++] = requested + "/index.html";
  }
  candidates[count++] = std::string{k_index_page};

  shell::origin_answer answer;
  // An origin that fails the test only loses this header; the asset is still served.
  if (is_header_safe(origin))
    answer.headers.emplace_back("Access-Control-Allow-Origin", std::string{origin});

  std::optional<std::string> unreadable;
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = to_asset_key(candidates[i]);
    if (!key)
      continue;
    auto result = assets.read(*key);
    // The first unreadable key is remembered but the search goes on, since a later candidate may
    // still answer; the key is named only when all of them fail.
    if (result.status == asset_status::unreadable && !unreadable)
      unreadable = *key;
    if (result.status != asset_status::found)
      continue;
    // The type uses the requested name, not the key: "/controls" answered from "/controls.html"
    // has no extension and falls through to "text/html".
    answer.content_type = content_type_for(requested, result.bytes);
    if (key->ends_with(".html"))
      answer.headers.emplace_back("Content-Security-Policy",
                                  page_policy_header(assets.script_hashes));
    answer.body = std::move(result.bytes);
    return answer;
  }

  answer.status = 500;
  answer.content_type = "text/plain";
  std::string text = "The asset ";
  text += unreadable ? *unreadable : "/index.html";
  text += unreadable ? " could not be read" : " is missing";
  answer.body.assign(text.begin(), text.end());
  return answer;
}

}  // namespace quillora::app_context
