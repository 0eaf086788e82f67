#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app_context/asset_table.hpp"
#include "shell/application.hpp"

// How a request of a page to the local origin is answered from the front end's assets.
//
// Resolving: one trailing "/" is removed from the path, percent escapes are decoded, the leading
// "/" is dropped ("" becomes "index.html"), and the candidates `p`, `p.html`, `p/index.html` and
// `index.html` are tried in that order; the first that yields bytes is served. So the origin's
// own address and every path the assets lack are answered with the overlay page. Only when no
// candidate can be read (a stream that does not decompress) is the answer a 500 naming the asset.
//
// Keys are compared whole against the table; a decoded path never names a file. A candidate with
// a "." or ".." segment, a backslash or a control character (NUL included), and a path whose
// escapes do not decode, is not looked up at all: such a request gets the overlay page. The
// folder reader of the test host relies on this as well.
//
// Answering: the type follows the content where it is a known binary format, else the decoded
// path's extension ("text/html" for ".html" and for anything unknown); a served key ending in
// ".html" carries the page policy (content_policy.hpp) with the script hashes; every answer
// allows the given origin. Pure functions over immutable inputs: thread-safe.
namespace quillora::app_context {

enum class asset_status : std::uint8_t { found, missing, unreadable };

struct asset_read_result {
  asset_status status = asset_status::missing;
  std::vector<std::uint8_t> bytes;  // the asset when found
};

// Reads the asset of one key in table form ("/controls.html"). Only keys that passed
// `to_asset_key` reach it.
using asset_source = std::function<asset_read_result(std::string_view key)>;

struct served_assets {
  asset_source read;
  std::vector<std::string> script_hashes;  // added to every page's script-src
};

// The assets of `table`, which must outlive the result (generated tables are constants).
[[nodiscard]] served_assets table_assets(const asset_table& table);

// `text` with "%XY" escapes decoded; nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// `path` in key form (a leading "/", one "/" between segments, no trailing "/"); nothing when
// the path is unsafe to look up (see above) or has no segment.
[[nodiscard]] std::optional<std::string> to_asset_key(std::string_view path);

// The type of an answer whose decoded path is `path` and whose bytes are `body`.
[[nodiscard]] std::string_view content_type_for(std::string_view path,
                                                std::span<const std::uint8_t> body) noexcept;

// `path` is the request's path with its escapes (no query or fragment); `origin` the origin the
// answer allows.
[[nodiscard]] shell::origin_answer serve_asset(const served_assets& assets, std::string_view path,
                                               std::string_view origin);

}  // namespace quillora::app_context
