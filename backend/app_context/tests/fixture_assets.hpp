#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app_context/asset_table.hpp"
#include "testing/beside_this_program.hpp"

namespace quillora::app_context {

// The table the build generates from tests/fixture_dist for these suites.
[[nodiscard]] const asset_table& fixture_assets() noexcept;

}  // namespace quillora::app_context

namespace quillora::app_context::testing_support {

// The fixture file below tests/fixture_dist with `key` ("/index.html"), read from disk.
inline std::vector<std::uint8_t> fixture_file(std::string_view key) {
  const std::filesystem::path path =
      std::filesystem::path{quillora::testing::beside_this_program(QUILLORA_FIXTURE_DIST)} /
      std::string{key.substr(1)};
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

inline constexpr std::string_view k_fixture_script = "/assets/main-Fx7k2pQa.js";
inline constexpr std::string_view k_fixture_sheet = "/assets/main-Bq9sT3vd.css";

// A copy of a table's entries and slots in which entries can be replaced, e.g. by a broken
// stream; the perfect hash still finds every key.
struct editable_table {
  explicit editable_table(const asset_table& source)
      : entries(source.entries.begin(), source.entries.end()),
        slots(source.slots.begin(), source.slots.end()),
        hashes(source.script_hashes.begin(), source.script_hashes.end()),
        seed(source.seed) {}

  void replace_stream(std::string_view key, std::vector<std::uint8_t> stream) {
    streams.push_back(std::move(stream));
    for (auto& entry : entries) {
      if (entry.key == key)
        entry.stream = streams.back();
    }
  }

  [[nodiscard]] asset_table table() const { return {entries, slots, seed, hashes}; }

  std::vector<asset_entry> entries;
  std::vector<std::uint16_t> slots;
  std::vector<std::string_view> hashes;
  std::uint64_t seed;
  // Each stream's buffer keeps its address when this vector grows (moves keep buffers).
  std::vector<std::vector<std::uint8_t>> streams;
};

}  // namespace quillora::app_context::testing_support
