// Builds error texts that carry a secret behind one of the three redacted forms, surrounded by
// arbitrary bytes, and aborts if the secret survives redaction. Raw inputs are redacted too, for
// crashes and sanitizer reports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/error/redaction.hpp"
#include "backend/text/unicode.hpp"

namespace {

// Secrets are digits only: no replacement text holds a digit, so the secret can reappear in the
// output only where it stood in the input.
std::string make_secret(std::uint8_t length_byte, std::uint64_t seed) {
  std::string secret;
  const std::size_t length = 6 + length_byte % 20;
  for (std::size_t i = 0; i < length; ++i) {
    secret.push_back(static_cast<char>('0' + seed % 10));
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    seed ^= seed >> 29;
  }
  return secret;
}

// Separates the arbitrary prefix from the secret's header. Any match that starts in the prefix
// ends at the latest at the "x", so it cannot swallow the header and leave the secret behind.
constexpr std::string_view k_separator = " x ";

constexpr std::string_view k_white_space[] = {
    " ",
    "\t",
    "\n",
    "\r",
    "\x0B",
    "\x0C",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

class byte_source {
 public:
  byte_source(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  std::uint8_t next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  std::string_view rest() const {
    return {reinterpret_cast<const char*>(m_data) + m_pos, m_size - m_pos};
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

std::string random_case(std::string_view word, byte_source& bytes) {
  std::string out;
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (i % 8 == 0)
      bits = bytes.next();
    const char c = word[i];
    const bool upper = (bits >> (i % 8)) & 1;
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

void append_white_space(std::string& out, std::size_t count, byte_source& bytes) {
  for (std::size_t i = 0; i < count; ++i) {
    out.append(k_white_space[bytes.next() % std::size(k_white_space)]);
  }
}

// The choice byte: `% 3` picks the form; with "authorization:", bit 0x10 adds "bearer".
std::string header(byte_source& bytes) {
  const std::uint8_t choice = bytes.next();
  switch (choice % 3) {
    case 0: {
      std::string h = random_case("authorization:", bytes);
      append_white_space(h, bytes.next() % 4, bytes);
      if (choice & 0x10) {
        h += random_case("bearer", bytes);
        append_white_space(h, 1 + bytes.next() % 3, bytes);
      }
      return h;
    }
    case 1:
      return random_case("api_key=", bytes);
    default:
      return "temp:";
  }
}

// The input stays in the crash file libFuzzer writes; the report itself shows no secret text.
[[noreturn]] void leak(std::size_t input_size, std::size_t position) {
  std::fprintf(stderr, "secret survived redaction: %zu-byte input, secret at output byte %zu\n",
               input_size, position);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string out = quillora::error::redact_sensitive_text(raw);
    if (!quillora::text::is_valid_utf8(out))
      std::abort();
  }

  // In order: the secret's length and seed, the header (its choice, then the bytes it takes),
  // the split position, and the text around the secret.
  byte_source bytes(data, size);
  const std::uint8_t length_byte = bytes.next();
  const std::uint8_t seed_byte = bytes.next();
  const std::string secret = make_secret(length_byte, seed_byte * 0x9E3779B97F4A7C15ULL + 12345);
  const std::string head = header(bytes);
  const std::string_view rest = bytes.rest();
  const std::size_t split = rest.empty() ? 0 : bytes.next() % (rest.size() + 1);
  const std::string_view tail = bytes.rest();
  const std::string prefix(tail.substr(0, std::min(split, tail.size())));
  const std::string suffix(tail.substr(std::min(split, tail.size())));
  // A secret that the fuzzer writes into the surroundings is not ours to hide.
  if (prefix.find(secret) != std::string::npos || suffix.find(secret) != std::string::npos)
    return 0;

  const std::string input = prefix + std::string(k_separator) + head + secret + suffix;
  const std::string output = quillora::error::redact_sensitive_text(input);
  if (const auto at = output.find(secret); at != std::string::npos)
    leak(input.size(), at);
  return 0;
}
