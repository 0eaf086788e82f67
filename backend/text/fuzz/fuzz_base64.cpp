// Feeds arbitrary bytes to the strict base64 decoder in each of its four forms. An accepted text
// must be the one encoding of what it decodes to (the encoder gives back the same text), and a
// refused one must leave the output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/text/base64.hpp"

using namespace quillora::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const base64_alphabet alphabet : {base64_alphabet::standard, base64_alphabet::url_safe}) {
    for (const base64_padding padding : {base64_padding::required, base64_padding::refused}) {
      const base64_form form{alphabet, padding};
      std::vector<std::uint8_t> out{0x42};
      base64_error error;
      if (decode_base64_into(text, form, out, error)) {
        const std::vector<std::uint8_t> decoded(out.begin() + 1, out.end());
        if (out.front() != 0x42 || encode_base64(decoded, form) != text ||
            decoded.size() > base64_decoded_size_bound(size)) {
          std::abort();
        }
      } else if (out.size() != 1 || out.front() != 0x42 || error.describe().empty()) {
        std::abort();
      }
    }
  }
  return 0;
}
