/*
 * Converts between bytes and base64 text in either of two alphabets, with or without "=" padding.
 * Encoder and decoder draw on the same symbol strings; the decoder looks characters up in tables
 * computed from them at compile time. Decoding settles the padding first, sizes the output, then
 * reads groups of four characters and a shorter rest; on failure it fills in the error and
 * restores the output's former length.
 */
#include "backend/text/base64.hpp"

#include <array>

namespace quillora::text {
namespace {

constexpr std::string_view k_standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_url_safe_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// At least one of the top two bits must stay set here: the group check in the decoder relies on
// it.
constexpr std::uint8_t k_not_a_symbol = 0xFF;

using decode_table = std::array<std::uint8_t, 256>;

// Filled with the marker first because 0 is a real value, that of "A". The cast to unsigned keeps
// bytes from 0x80 up from becoming negative indexes.
constexpr decode_table make_table(std::string_view symbols) {
  decode_table table{};
  for (auto& entry : table) {
    entry = k_not_a_symbol;
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr decode_table k_standard_table = make_table(k_standard_symbols);
constexpr decode_table k_url_safe_table = make_table(k_url_safe_symbols);

const decode_table& table_for(base64_alphabet alphabet) noexcept {
  return alphabet == base64_alphabet::url_safe ? k_url_safe_table : k_standard_table;
}

std::string_view symbols_for(base64_alphabet alphabet) noexcept {
  return alphabet == base64_alphabet::url_safe ? k_url_safe_symbols : k_standard_symbols;
}

bool fail(base64_error& error, base64_error::kind what, std::size_t offset) {
  error.what = what;
  error.offset = offset;
  return false;
}

}  // namespace

std::string base64_error::describe() const {
  switch (what) {
    case kind::invalid_character:
      return "invalid character at offset " + std::to_string(offset);
    // For this kind offset holds the length of the text, not a position.
    case kind::invalid_length:
      return "invalid length " + std::to_string(offset);
    case kind::invalid_padding:
      return "invalid padding at offset " + std::to_string(offset);
    case kind::nonzero_trailing_bits:
      return "non-zero unused bits in the last character at offset " + std::to_string(offset);
  }
  return "invalid base64";
}

// Dividing first keeps the product from overflowing. 10 characters give 2 * 3 + 6 / 4 = 7 bytes;
// padding counted in the size makes the result too high by one or two.
std::size_t base64_decoded_size_bound(std::size_t text_size) noexcept {
  return text_size / 4 * 3 + (text_size % 4 * 3) / 4;
}

bool decode_base64_into(std::string_view text, base64_form form, std::vector<std::uint8_t>& out,
                        base64_error& error) {
  // The data characters: everything but the padding, which is checked first.
  std::size_t data = text.size();
  if (form.padding == base64_padding::required) {
    if (text.size() % 4 != 0) {
      return fail(error, base64_error::kind::invalid_length, text.size());
    }
    // Strips at most two: "TQ==" leaves 2 data characters, "TWE=" leaves 3. A further "=" stays
    // among the data and is refused there.
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') {
      --data;
    }
    // "x===" or a data group of one character followed by "==" is no encoding.
    if (data % 4 == 1) {
      return fail(error, base64_error::kind::invalid_padding, data);
    }
  } else if (text.size() % 4 == 1) {
    // One character left over holds 6 bits, too few for a byte.
    return fail(error, base64_error::kind::invalid_length, text.size());
  }

  const decode_table& table = table_for(form.alphabet);
  // Bytes already in out are kept and new ones appended. The write pointer is taken after the
  // resize, which may move the storage.
  const std::size_t start = out.size();
  out.resize(start + base64_decoded_size_bound(data));
  std::uint8_t* write = out.data() + start;
  const auto refuse = [&](std::size_t at) {
    out.resize(start);
    return fail(error,
                text[at] == '=' ? base64_error::kind::invalid_padding
                                : base64_error::kind::invalid_character,
                at);
  };

  std::size_t i = 0;
  for (; i + 4 <= data; i += 4) {
    const std::uint8_t a = table[static_cast<unsigned char>(text[i])];
    const std::uint8_t b = table[static_cast<unsigned char>(text[i + 1])];
    const std::uint8_t c = table[static_cast<unsigned char>(text[i + 2])];
    const std::uint8_t d = table[static_cast<unsigned char>(text[i + 3])];
    // Symbols are below 64, so a high bit anywhere means one of the four is no symbol.
    if (((a | b | c | d) & 0xC0) != 0) {
      // The search stops within the group, since the check above found a marker in it.
      std::size_t bad = i;
      while (table[static_cast<unsigned char>(text[bad])] != k_not_a_symbol) {
        ++bad;
      }
      return refuse(bad);
    }
    // "TWFu" gives 19, 22, 5 and 46, joined to 0x4D616E: the bytes 0x4D, 0x61 and 0x6E.
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                (std::uint32_t{c} << 6) | std::uint32_t{d};
    write[0] = static_cast<std::uint8_t>(group >> 16);
    write[1] = static_cast<std::uint8_t>(group >> 8);
    write[2] = static_cast<std::uint8_t>(group);
    write += 3;
  }

  const std::size_t rest = data - i;  // 0, 2 or 3 (1 was refused above)
  if (rest > 0) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const std::uint8_t v = table[static_cast<unsigned char>(text[i + k])];
      if (v == k_not_a_symbol) {
        return refuse(i + k);
      }
      group |= std::uint32_t{v} << (18 - 6 * k);
    }
    // Two characters carry one byte and four unused bits; three carry two bytes and two.
    const std::uint32_t unused = rest == 2 ? (group & 0x00FFFFu) : (group & 0x0000FFu);
    // "TQ" and "TR" would both decode to 0x4D; refusing "TR", whose group is 0x4D1000, leaves one
    // accepted spelling per byte sequence in a given form.
    if (unused != 0) {
      out.resize(start);
      return fail(error, base64_error::kind::nonzero_trailing_bits, data - 1);
    }
    write[0] = static_cast<std::uint8_t>(group >> 16);
    if (rest == 3) {
      write[1] = static_cast<std::uint8_t>(group >> 8);
    }
  }
  return true;
}

std::string encode_base64(std::span<const std::uint8_t> bytes, base64_form form) {
  const std::string_view symbols = symbols_for(form.alphabet);
  const bool pad = form.padding == base64_padding::required;
  std::string out;
  // 4 bytes reserve 6 / 3 * 4 = 8 characters, the padded length; unpadded output is shorter by the
  // omitted "=".
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out.push_back(symbols[(group >> 18) & 0x3F]);
    out.push_back(symbols[(group >> 12) & 0x3F]);
    out.push_back(symbols[(group >> 6) & 0x3F]);
    out.push_back(symbols[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero, so the unused bits are zero, as the decoder demands. 0x4D
    // gives symbols 19 and 16, "TQ", and with padding "TQ==".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out.push_back(symbols[(group >> 18) & 0x3F]);
    out.push_back(symbols[(group >> 12) & 0x3F]);
    if (rest == 2) {
      out.push_back(symbols[(group >> 6) & 0x3F]);
    }
    if (pad) {
      out.append(rest == 1 ? "==" : "=");
    }
  }
  return out;
}

}  // namespace quillora::text
