// Feeds arbitrary bytes to the temporary-key answer rules. Checks that an accepted key meets every
// key rule and that every refusal is one of the four fixed errors (so no part of the body can leak
// into an error text). The expiry's reader has a target of its own (fuzz_rfc3339).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/stt/temp_key.hpp"
#include "backend/text/unicode.hpp"

namespace {

using namespace std::chrono;
using namespace quillora::stt;

const system_clock::time_point k_now = sys_days(year(2026) / 1 / 1);

bool is_fixed_refusal(const quillora::error::AppError& e) {
  if (e.code == "invalid_response")
    return e.message == "The server returned an invalid response.";
  if (e.code != "temp_key_invalid_response")
    return false;
  return e.message == "Temporary key response is invalid" ||
         e.message == "Temporary key expiry is invalid";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = temp_key_from_body(text, k_now);
  if (!key) {
    if (!is_fixed_refusal(key.error()))
      std::abort();
    return 0;
  }
  const auto value = key->api_key.expose();
  if (value.empty() || value.size() > k_temp_key_max_bytes)
    std::abort();
  if (quillora::text::trim_white_space(value) != value)
    std::abort();
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x1F || byte == 0x7F)
      std::abort();
  }
  if (key->expires_at <= floor<microseconds>(k_now))
    std::abort();
  return 0;
}
