#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The front end as the program carries it: a fixed table of files, each one complete Brotli
// stream, generated at build time by tools/asset_embedder from the front end's dist folder.
//
// Lookup is a perfect hash decided by the generator: `asset_key_hash(key, seed) % slots.size()`
// names at most one slot per key, and the slot holds the index of the only entry that key can be.
// Nothing is built at start-up and nothing stays decompressed: every read decompresses its entry
// afresh. Tables are immutable constants, so every function here is thread-safe.
namespace quillora::app_context {

// The value of a slot that holds no entry.
inline constexpr std::uint16_t k_empty_slot = 0xffff;

struct asset_entry {
  std::string_view key;                  // "/index.html", "/assets/main-<hash>.js": no trailing "/"
  std::span<const std::uint8_t> stream;  // one complete Brotli stream
};

struct asset_table {
  std::span<const asset_entry> entries;  // in stored order
  std::span<const std::uint16_t> slots;  // entry index or k_empty_slot
  std::uint64_t seed = 0;
  // "'sha256-<base64>'" sources of the page scripts, added to every page's script-src.
  std::span<const std::string_view> script_hashes;
};

// FNV-1a over the key, started from a value mixed with `seed`. Shared by the generator, which
// searches for a seed that gives every key its own slot, and by the lookup.
[[nodiscard]] constexpr std::uint64_t asset_key_hash(std::string_view key,
                                                     std::uint64_t seed) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  // A final mix, so that keys differing only at the end still spread over few slots.
  hash ^= hash >> 29;
  hash *= 0xbf58476d1ce4e5b9ULL;
  hash ^= hash >> 32;
  return hash;
}

// The entry whose key is exactly `key`, or null.
[[nodiscard]] const asset_entry* find_asset(const asset_table& table,
                                            std::string_view key) noexcept;

// The decompressed bytes of `entry`, or nothing when its stream is not one complete, valid
// Brotli stream (or memory ran out while decompressing).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decompress_asset(const asset_entry& entry);

// The decompressed bytes of the entry with exactly `key`; nothing when the table has no such key
// or its stream cannot be decompressed.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_asset(const asset_table& table,
                                                                  std::string_view key);

}  // namespace quillora::app_context
