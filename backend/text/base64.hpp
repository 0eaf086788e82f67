#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Strict base64 of RFC 4648, in both alphabets. The decoder accepts exactly one text per encoding
// of a byte string: every character must belong to the form's alphabet, padding is exactly what
// the form asks for, and the unused low bits of the last character are zero. So no two accepted
// texts decode to the same bytes, and no white space, line break or stray "=" passes.
namespace quillora::text {

enum class base64_alphabet {
  standard,  // "+" and "/"
  url_safe,  // "-" and "_"
};

enum class base64_padding {
  required,  // length a multiple of 4, with exactly the "=" the last group needs
  refused,   // no "=" at all; a last group of 2 or 3 characters
};

struct base64_form {
  base64_alphabet alphabet = base64_alphabet::standard;
  base64_padding padding = base64_padding::required;
};

inline constexpr base64_form k_base64_standard{base64_alphabet::standard, base64_padding::required};
inline constexpr base64_form k_base64url_unpadded{base64_alphabet::url_safe,
                                                  base64_padding::refused};

// Why a text was refused. `describe` gives a sentence fragment for error texts ("invalid
// character at offset 4"); it names offsets and lengths only, never the text's own characters,
// so a refused secret does not leak through the description.
struct base64_error {
  enum class kind {
    invalid_character,  // a character outside the alphabet, or "=" where none may stand
    invalid_length,     // a length no encoding has under this form
    invalid_padding,    // "=" missing, too many, or followed by a data character
    nonzero_trailing_bits,
  };
  kind what = kind::invalid_character;
  std::size_t offset = 0;  // the offending character, or the text's length for invalid_length

  [[nodiscard]] std::string describe() const;
};

// Decodes `text` and appends the bytes to `out`. On failure `out` is left as it was (same size;
// its capacity may have grown) and the error says why. Callers that hold a secret reserve `out`
// first, so that no copy of it is left behind in a freed buffer.
[[nodiscard]] bool decode_base64_into(std::string_view text, base64_form form,
                                      std::vector<std::uint8_t>& out, base64_error& error);

// The number of bytes `text` decodes to if it is valid: an upper bound for `reserve`.
[[nodiscard]] std::size_t base64_decoded_size_bound(std::size_t text_size) noexcept;

// Encodes `bytes` in `form`.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes, base64_form form);

// Base64url without padding: the form of keys, signatures and fingerprints.
[[nodiscard]] inline std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, k_base64url_unpadded);
}

}  // namespace quillora::text
