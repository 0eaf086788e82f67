#pragma once

// What the installation key's suites share: the seed and key of RFC 8032's first test vector,
// its four stored forms, texts that must be refused, and hex helpers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::auth::testing_support {

// RFC 8032, section 7.1, TEST 1: the secret key (the seed), its public key and the signature of
// the empty message.
inline constexpr std::string_view k_vector_seed_hex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view k_vector_public_hex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view k_vector_signature_hex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// The vector's seed in the four forms a stored key may take.
inline constexpr std::string_view k_seed_url_unpadded =
    "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
inline constexpr std::string_view k_seed_url_padded =
    "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
inline constexpr std::string_view k_seed_std_unpadded =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
inline constexpr std::string_view k_seed_std_padded =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// The vector's public key as the key's text.
inline constexpr std::string_view k_vector_public_text =
    "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

// Stored texts that no form reads as 32 bytes.
struct refused_seed {
  std::string_view why;
  std::string text;
};
inline std::vector<refused_seed> refused_seeds() {
  return {
      {"31 bytes", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyufw"},
      {"33 bytes", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2AA"},
      {"a character of no alphabet", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2*"},
      {"non-zero unused bits", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B"},
      {"both alphabets at once", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyu+2A"},
      {"white space", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A "},
      {"empty", ""},
  };
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view k_digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(k_digits[data[i] >> 4]);
    out.push_back(k_digits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace quillora::auth::testing_support
