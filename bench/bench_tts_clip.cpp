// One ten-second line of relay speech (24 kHz 16-bit mono PCM, 480,000 bytes, in 100 pieces of
// 4,800 bytes) from its base64 pieces to the audio page's play message, beside its floor:
//
// - client_path: what the client does, in its order: each piece's reply frame read by the reply
//   reader (which decodes the base64), the pieces framed as WAV, the clip's play message written.
// - client_path_from_base64: the same from the bare base64 texts (the decoder instead of the
//   reader), to show what the frames' JSON costs.
// - floor: one pass that decodes the base64 and writes the same play message (checked equal) into
//   a buffer allocated once, with no pieces, no WAV buffer and no validation.
//
// The client path is meant to cost no more than twice the floor.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/credentials/secret_string.hpp"
#include "backend/text/base64.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "backend/tts/relay_protocol.hpp"
#include "backend/tts/tts_backend.hpp"
#include "backend/tts/wav.hpp"

namespace {

using namespace quillora;

constexpr std::size_t k_pieces = 100;
constexpr std::size_t k_piece_bytes = 4800;
constexpr std::uint32_t k_rate = 24000;
const std::string k_id = "tts_0f0e0d0c-0000-4000-8000-00000000abcd";

// Pseudo-random samples: every byte value occurs, so the digits vary as in real audio.
std::vector<std::string> make_base64_pieces() {
  std::vector<std::string> out;
  std::uint32_t state = 12345;
  for (std::size_t p = 0; p < k_pieces; ++p) {
    std::vector<std::uint8_t> bytes(k_piece_bytes);
    for (auto& b : bytes) {
      state = state * 1664525U + 1013904223U;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    out.push_back(text::encode_base64(bytes, text::k_base64_standard));
  }
  return out;
}

const std::vector<std::string> k_base64 = make_base64_pieces();

std::vector<std::string> make_frames() {
  std::vector<std::string> out;
  for (const auto& piece : k_base64) {
    out.push_back(R"({"type":"audio_chunk","requestId":")" + k_id + R"(","data":")" + piece +
                  R"("})");
  }
  return out;
}

const std::vector<std::string> k_frames = make_frames();
const std::array<std::string, 1> k_pending{k_id};
const credentials::secret_string k_proof("bench-proof");

std::string client_path() {
  std::vector<std::vector<std::uint8_t>> pieces;
  for (const auto& frame : k_frames) {
    auto read = tts::parse_tts_message(frame, k_pending, k_proof);
    if (!read)
      return {};
    auto* chunk = std::get_if<tts::TtsRelayEvent::chunk>(&read->value);
    if (chunk == nullptr)
      return {};
    pieces.push_back(std::move(chunk->bytes));
  }
  const tts::TtsClip clip{k_id, "wav", tts::encode_wav_pcm16(pieces, k_rate)};
  return tts::play_message_json(clip);
}

std::string client_path_from_base64() {
  std::vector<std::vector<std::uint8_t>> pieces;
  for (const auto& piece : k_base64) {
    std::vector<std::uint8_t> bytes;
    text::base64_error error;
    if (!text::decode_base64_into(piece, text::k_base64_standard, bytes, error))
      return {};
    pieces.push_back(std::move(bytes));
  }
  const tts::TtsClip clip{k_id, "wav", tts::encode_wav_pcm16(pieces, k_rate)};
  return tts::play_message_json(clip);
}

// ---- the floor ---------------------------------------------------------------------------------

struct byte_text {
  std::array<char, 4> chars{};  // a comma, then the digits
  std::uint8_t length = 0;
};

constexpr std::array<byte_text, 256> make_byte_texts() {
  std::array<byte_text, 256> out{};
  for (unsigned value = 0; value < 256; ++value) {
    auto& text = out[value];
    text.chars[text.length++] = ',';
    if (value >= 100)
      text.chars[text.length++] = static_cast<char>('0' + value / 100);
    if (value >= 10)
      text.chars[text.length++] = static_cast<char>('0' + value / 10 % 10);
    text.chars[text.length++] = static_cast<char>('0' + value % 10);
  }
  return out;
}
constexpr auto k_byte_texts = make_byte_texts();

constexpr std::array<std::uint8_t, 256> make_sextets() {
  std::array<std::uint8_t, 256> out{};
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    out[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return out;
}
constexpr auto k_sextets = make_sextets();

// Appends one byte's text, comma first; `*at` is where the output stands.
inline void put_byte(char*& at, std::uint8_t value) {
  const auto& text = k_byte_texts[value];
  std::memcpy(at, text.chars.data(), text.chars.size());
  at += text.length;
}

std::string floor_pass() {
  std::size_t data_size = 0;
  for (const auto& piece : k_base64) {
    const std::size_t pad = piece.ends_with("==") ? 2 : piece.ends_with('=') ? 1 : 0;
    data_size += piece.size() / 4 * 3 - pad;
  }
  const auto data32 = static_cast<std::uint32_t>(data_size);
  const auto le32 = [](std::uint32_t v) {
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  std::array<std::uint8_t, tts::k_wav_header_size> header{'R', 'I', 'F', 'F', 0,   0,   0,   0,
                                                          'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                                          16,  0,   0,   0,   1,   0,   1,   0};
  const auto riff = le32(data32 + 36);
  const auto rate = le32(k_rate);
  const auto byte_rate = le32(k_rate * 2);
  const auto data = le32(data32);
  for (std::size_t i = 0; i < 4; ++i) {
    header[4 + i] = riff[i];
    header[24 + i] = rate[i];
    header[28 + i] = byte_rate[i];
    header[40 + i] = data[i];
  }
  header[32] = 2;
  header[34] = 16;
  header[36] = 'd';
  header[37] = 'a';
  header[38] = 't';
  header[39] = 'a';

  const std::string head = R"({"action":"play","id":")" + k_id + R"(","format":"wav","bytes":[)";
  std::string out;
  // Room for four characters a byte and a spare comma's worth, written through a raw pointer.
  out.resize(head.size() + (header.size() + data_size) * 4 + 4);
  char* at = out.data();
  for (char c : head)
    *at++ = c;
  // The first byte has no comma before it.
  {
    const auto& text = k_byte_texts[header[0]];
    for (std::uint8_t i = 1; i < text.length; ++i)
      *at++ = text.chars[i];
  }
  for (std::size_t i = 1; i < header.size(); ++i)
    put_byte(at, header[i]);
  for (const auto& piece : k_base64) {
    const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t size = piece.size();
    std::size_t i = 0;
    for (; i + 4 < size || (i + 4 == size && in[size - 1] != '='); i += 4) {
      const std::uint32_t v = std::uint32_t{k_sextets[in[i]]} << 18 |
                              std::uint32_t{k_sextets[in[i + 1]]} << 12 |
                              std::uint32_t{k_sextets[in[i + 2]]} << 6 | k_sextets[in[i + 3]];
      put_byte(at, static_cast<std::uint8_t>(v >> 16));
      put_byte(at, static_cast<std::uint8_t>(v >> 8));
      put_byte(at, static_cast<std::uint8_t>(v));
    }
    if (i < size) {
      const std::uint32_t v = std::uint32_t{k_sextets[in[i]]} << 18 |
                              std::uint32_t{k_sextets[in[i + 1]]} << 12 |
                              (in[i + 2] == '=' ? 0 : std::uint32_t{k_sextets[in[i + 2]]} << 6);
      put_byte(at, static_cast<std::uint8_t>(v >> 16));
      if (in[i + 2] != '=')
        put_byte(at, static_cast<std::uint8_t>(v >> 8));
    }
  }
  *at++ = ']';
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

void bm_client_path(benchmark::State& state) {
  for (auto _ : state) {
    auto text = client_path();
    benchmark::DoNotOptimize(text.data());
    if (text.empty())
      state.SkipWithError("the client path failed");
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_pieces * k_piece_bytes));
}
BENCHMARK(bm_client_path)->Unit(benchmark::kMillisecond);

void bm_client_path_from_base64(benchmark::State& state) {
  for (auto _ : state) {
    auto text = client_path_from_base64();
    benchmark::DoNotOptimize(text.data());
    if (text.empty())
      state.SkipWithError("the client path failed");
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_pieces * k_piece_bytes));
}
BENCHMARK(bm_client_path_from_base64)->Unit(benchmark::kMillisecond);

void bm_floor(benchmark::State& state) {
  if (floor_pass() != client_path()) {
    state.SkipWithError("the floor does not write the client's play message");
    return;
  }
  for (auto _ : state) {
    auto text = floor_pass();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * k_pieces * k_piece_bytes));
}
BENCHMARK(bm_floor)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
