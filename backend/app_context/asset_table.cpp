/*
 * Looks up an entry by its hashed key and decompresses it. `read_asset` chains `find_asset` and
 * `decompress_asset` and merges both failures into an empty result, so a caller that must tell a
 * missing key from a damaged stream calls the two itself.
 */
#include "backend/app_context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace quillora::app_context {

namespace {

constexpr std::size_t k_buffer_size = 4096;

struct decoder_deleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const asset_entry* find_asset(const asset_table& table, std::string_view key) noexcept {
  // An empty slot list would make the modulo below divide by zero.
  if (table.slots.empty())
    return nullptr;
  const auto slot = asset_key_hash(key, table.seed) % table.slots.size();
  const auto index = table.slots[slot];
  if (index == k_empty_slot || index >= table.entries.size())
    return nullptr;
  const auto& entry = table.entries[index];
  // The hash sends an unknown key to some slot too, so the whole key is compared before the entry
  // is returned.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> decompress_asset(const asset_entry& entry) {
  const std::unique_ptr<BrotliDecoderState, decoder_deleter> decoder{
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (!decoder)
    return std::nullopt;
  try {
    std::vector<std::uint8_t> out;
    out.reserve(entry.stream.size());
    std::array<std::uint8_t, k_buffer_size> buffer{};
    std::size_t consumed = 0;
    for (;;) {
      // The input is fed in slices of at most one buffer, as if read from a stream.
      const std::size_t slice = std::min(k_buffer_size, entry.stream.size() - consumed);
      const std::uint8_t* next_in = entry.stream.data() + consumed;
      std::size_t available_in = slice;
      std::uint8_t* next_out = buffer.data();
      std::size_t available_out = buffer.size();
      const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                        &available_out, &next_out, nullptr);
      // `available_in` now holds what the decoder left unread. With a slice of 4096 and 96 left,
      // `consumed` grows by 4000 and the next slice starts there.
      consumed += slice - available_in;
      out.insert(out.end(), buffer.data(), next_out);
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          // Bytes after the end of the stream mean the entry is not one stream.
          if (consumed != entry.stream.size())
            return std::nullopt;
          return out;
        // The decoder has more to write than the buffer held; those bytes are already in `out`, so
        // the next round can reuse the buffer.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          // An empty stream also ends here: its slice is 0 bytes, and without this test the loop
          // would never finish.
          if (consumed == entry.stream.size())
            return std::nullopt;  // truncated
          break;
        case BROTLI_DECODER_RESULT_ERROR:
          return std::nullopt;
      }
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> read_asset(const asset_table& table,
                                                    std::string_view key) {
  const auto* entry = find_asset(table, key);
  if (entry == nullptr)
    return std::nullopt;
  return decompress_asset(*entry);
}

}  // namespace quillora::app_context
