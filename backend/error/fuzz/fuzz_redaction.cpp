// Builds error texts that carry a secret in one of the forms redaction must catch (an
// Authorization header with or without its scheme word, api_key=, a temporary key, a bearer token
// in free text, a key or token name with a quoted value in JSON, JSON inside a JSON string or
// single quotes, such a name in header or query form, a URL's user information), surrounded by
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

// Secrets are digits, with "/", "+" and "=" where the form's value may hold them: no replacement
// text holds a digit, so the secret can reappear in the output only where it stood in the input.
std::string make_secret(std::uint8_t length_byte, std::uint64_t seed, bool symbols) {
  std::string secret;
  const std::size_t length = 6 + length_byte % 20;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t pick = seed % 13;
    secret.push_back(symbols && pick >= 10 ? "/+="[pick - 10] : static_cast<char>('0' + seed % 10));
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    seed ^= seed >> 29;
  }
  // A digit first and last: the search for the secret must not depend on what stands around it.
  secret.front() = '7';
  secret.back() = '3';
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

constexpr std::string_view k_schemes[] = {"bearer",    "basic", "digest", "dpop",
                                          "negotiate", "ntlm",  "token"};
constexpr std::string_view k_names[] = {"api_key",      "apikey",       "api-key",
                                        "x-api-key",    "access_token", "accesstoken",
                                        "access-token", "authorization"};
constexpr std::string_view k_quotes[] = {"\"", "'", "\\\""};

// What stands before and after the secret.
struct secret_form {
  std::string head;
  std::string tail;
  bool symbols = true;  // whether the secret may hold "/", "+" and "="
};

std::string random_name(byte_source& bytes) {
  return random_case(k_names[bytes.next() % std::size(k_names)], bytes);
}

// The choice byte: `% 8` picks the form; bit 0x10 adds a scheme word or white space where the
// form allows one.
secret_form form(byte_source& bytes) {
  const std::uint8_t choice = bytes.next();
  const bool extra = choice & 0x10;
  secret_form f;
  switch (choice % 8) {
    case 0:
      f.head = random_case("authorization:", bytes);
      append_white_space(f.head, bytes.next() % 4, bytes);
      if (extra) {
        f.head += random_case(k_schemes[bytes.next() % std::size(k_schemes)], bytes);
        append_white_space(f.head, 1 + bytes.next() % 3, bytes);
      }
      break;
    case 1:
      f.head = random_case("api_key=", bytes);
      break;
    case 2:
      f.head = "temp:";
      break;
    case 3:
      f.head = random_case("bearer", bytes);
      append_white_space(f.head, 1 + bytes.next() % 3, bytes);
      break;
    case 4: {  // "name":"secret", 'name': 'secret', \"name\":\"secret\"
      const std::string_view quote = k_quotes[bytes.next() % std::size(k_quotes)];
      f.head = std::string(quote) + random_name(bytes) + std::string(quote);
      if (extra)
        f.head += ' ';
      f.head += ':';
      if (extra)
        f.head += ' ';
      f.head += quote;
      f.tail = quote;
      break;
    }
    case 5:  // header: name: secret
      f.head = random_name(bytes) + ":";
      append_white_space(f.head, bytes.next() % 3, bytes);
      break;
    case 6:  // query: ?name=secret&
      f.head = "?" + random_name(bytes) + "=";
      f.tail = "&";
      break;
    default:  // user information: scheme://user:secret@host
      f.head = random_case(extra ? "wss://user:" : "https://", bytes);
      f.tail = "@host";
      f.symbols = false;
      break;
  }
  return f;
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

  // In order: the secret's length and seed, the form (its choice, then the bytes it takes),
  // the split position, and the text around the secret.
  byte_source bytes(data, size);
  const std::uint8_t length_byte = bytes.next();
  const std::uint8_t seed_byte = bytes.next();
  const secret_form f = form(bytes);
  const std::string secret =
      make_secret(length_byte, seed_byte * 0x9E3779B97F4A7C15ULL + 12345, f.symbols);
  const std::string_view rest = bytes.rest();
  const std::size_t split = rest.empty() ? 0 : bytes.next() % (rest.size() + 1);
  const std::string_view tail = bytes.rest();
  const std::string prefix(tail.substr(0, std::min(split, tail.size())));
  const std::string suffix(tail.substr(std::min(split, tail.size())));
  // A secret that the fuzzer writes into the surroundings is not ours to hide.
  if (prefix.find(secret) != std::string::npos || suffix.find(secret) != std::string::npos)
    return 0;

  const std::string input = prefix + std::string(k_separator) + f.head + secret + f.tail + suffix;
  const std::string output = quillora::error::redact_sensitive_text(input);
  if (const auto at = output.find(secret); at != std::string::npos)
    leak(input.size(), at);
  return 0;
}
