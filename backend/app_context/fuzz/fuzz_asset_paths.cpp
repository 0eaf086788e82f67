// Feeds arbitrary bytes as a request path to the local origin's resolver. Besides crashes and
// sanitizer reports it checks that every key the resolver asks the assets for is in key form (a
// leading "/", no empty, "." or ".." segment, no backslash or control character), that key form
// is stable, and that every path is answered with one of the assets, the policy on pages only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/app_context/asset_serving.hpp"

namespace {

using namespace quillora::app_context;

constexpr std::string_view k_keys[] = {"/index.html", "/controls.html", "/assets/main-x.js",
                                       "/assets/a b/index.html"};

bool is_key_form(std::string_view key) {
  if (!key.starts_with('/') || key.ends_with('/'))
    return false;
  std::size_t begin = 1;
  while (begin <= key.size()) {
    auto end = key.find('/', begin);
    if (end == std::string_view::npos)
      end = key.size();
    const auto segment = key.substr(begin, end - begin);
    if (segment.empty() || segment == "." || segment == "..")
      return false;
    for (const char c : segment) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f || c == '\\')
        return false;
    }
    begin = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path{reinterpret_cast<const char*>(data), size};

  if (const auto key = to_asset_key(path)) {
    if (!is_key_form(*key) || to_asset_key(*key) != *key)
      std::abort();
  }

  served_assets assets;
  std::string served;
  assets.read = [&](std::string_view key) {
    if (!is_key_form(key))
      std::abort();
    asset_read_result result;
    for (const auto known : k_keys) {
      if (key == known) {
        result.status = asset_status::found;
        result.bytes.assign(known.begin(), known.end());
        served = known;
      }
    }
    return result;
  };
  assets.script_hashes = {"'sha256-x'"};
  const auto answer = serve_asset(assets, path, "quillora://localhost");
  if (answer.status != 200 || served.empty() ||
      std::string_view{reinterpret_cast<const char*>(answer.body.data()), answer.body.size()} !=
          served)
    std::abort();
  bool has_policy = false;
  for (const auto& [name, value] : answer.headers)
    has_policy = has_policy || name == "Content-Security-Policy";
  if (has_policy != served.ends_with(".html"))
    std::abort();
  return 0;
}
