/*
 * Tests the compressed asset table at its two entry points: find_asset, which looks up an entry by
 * exact key, and read_asset, which also decompresses its stream. The fixture files on disk are the
 * reference for both the key list and the bytes. Damaged or oversized streams are placed in an
 * editable_table copy, so the shared fixture table stays unchanged between tests. A read gives
 * either the whole file or nothing, including when memory runs out partway.
 */
#include "backend/app_context/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/app_context/tests/fixture_assets.hpp"
#include "testing/allocation_fault.hpp"
#include "testing/beside_this_program.hpp"

namespace quillora::app_context {
namespace {

using testing_support::editable_table;
using testing_support::fixture_file;
using testing_support::k_fixture_script;

// Rebuilds the expected keys by walking the fixture folder: the path relative to the root, with
// forward slashes on every platform and a leading "/". Directories are skipped, as the table holds
// files only.
std::vector<std::string> fixture_keys_on_disk() {
  std::vector<std::string> keys;
  const std::filesystem::path root{quillora::testing::beside_this_program(QUILLORA_FIXTURE_DIST)};
  for (const auto& item : std::filesystem::recursive_directory_iterator{root}) {
    if (!item.is_regular_file())
      continue;
    std::string key = "/";
    key += item.path().lexically_relative(root).generic_string();
    keys.push_back(std::move(key));
  }
  // Directory iteration has no defined order, while the comparison with the table depends on
  // order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(AssetTableTest, HoldsEveryDistFileUnderItsKeyInSortedOrder) {
  const auto& table = fixture_assets();
  std::vector<std::string> keys;
  for (const auto& entry : table.entries)
    keys.emplace_back(entry.key);
  // Comparing whole lists catches missing, extra, duplicate and misplaced entries at once.
  EXPECT_EQ(keys, fixture_keys_on_disk());
}

TEST(AssetTableTest, TwoReadsGiveTheSameBytesAsTheDistFile) {
  for (const auto& key : fixture_keys_on_disk()) {
    SCOPED_TRACE(key);
    const auto first = read_asset(fixture_assets(), key);
    const auto second = read_asset(fixture_assets(), key);
    // Both reads are dereferenced below, so the test must stop here if either is empty.
    ASSERT_TRUE(first && second);
    const auto on_disk = fixture_file(key);
    EXPECT_EQ(first->size(), on_disk.size());
    EXPECT_EQ(*first, on_disk);
    EXPECT_EQ(*second, *first);
    // Stored compressed, never as the file itself.
    const auto* entry = find_asset(fixture_assets(), key);
    ASSERT_NE(entry, nullptr);
    // The four-iterator form of equal also compares lengths, so a stream of another size simply
    // counts as different.
    EXPECT_FALSE(
        std::equal(entry->stream.begin(), entry->stream.end(), on_disk.begin(), on_disk.end()));
  }
}

// Lookup does no normalising: case, slashes, spaces and a missing extension all make a different
// key. Turning "/controls" into "/controls.html" is left to the serving layer.
TEST(AssetTableTest, OnlyTheExactKeyIsFound) {
  for (const std::string_view key :
       {"", "/", "index.html", "/index.htm", "/INDEX.html", "/index.html/", "//index.html",
        "/index.html ", "/assets", "/assets/", "/assets/main-fx7k2pqa.js", "/controls"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(find_asset(fixture_assets(), key), nullptr);
    EXPECT_FALSE(read_asset(fixture_assets(), key));
  }
  EXPECT_NE(find_asset(fixture_assets(), "/index.html"), nullptr);
}

TEST(AssetTableTest, ScriptHashIsTheDigestOfTheDecompressedScript) {
  const auto script = read_asset(fixture_assets(), k_fixture_script);
  ASSERT_TRUE(script);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  ASSERT_EQ(
      EVP_Digest(script->data(), script->size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  // A 32-byte SHA-256 digest encodes to 44 characters, and EVP_EncodeBlock adds a NUL that its
  // return value leaves out; 45 bytes fit in 64.
  std::array<unsigned char, 64> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  std::string expected = "'sha256-";
  expected.append(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written));
  expected += '\'';

  ASSERT_EQ(fixture_assets().script_hashes.size(), 1u);
  EXPECT_EQ(fixture_assets().script_hashes[0], expected);
  // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(expected.size(), 53u);
}

// Copies the compressed bytes so that a case can damage them without touching the shared table.
// The key must be one the fixture table holds.
std::vector<std::uint8_t> stream_of(std::string_view key) {
  const auto* entry = find_asset(fixture_assets(), key);
  return {entry->stream.begin(), entry->stream.end()};
}

TEST(AssetTableTest, ABrokenStreamReadsAsNothingAndLeavesTheOthersReadable) {
  struct breakage {
    const char* name;
    std::vector<std::uint8_t> (*make)(std::vector<std::uint8_t>);
  };
  // Each case turns a good stream into one that must be refused. Stopping early is not enough to
  // pass as a short file, and a complete stream followed by extra bytes is refused as well.
  const breakage cases[] = {{"empty",
                             [](std::vector<std::uint8_t>) {
                               return std::vector<std::uint8_t>{};
                             }},
                            {"truncated",
                             [](std::vector<std::uint8_t> s) {
                               s.resize(s.size() / 2);
                               return s;
                             }},
                            {"last byte dropped",
                             [](std::vector<std::uint8_t> s) {
                               s.pop_back();
                               return s;
                             }},
                            {"bytes after the end",
                             [](std::vector<std::uint8_t> s) {
                               s.push_back(0x00);
                               s.push_back(0x2a);
                               return s;
                             }},
                            {"garbage", [](std::vector<std::uint8_t> s) {
                               std::fill(s.begin(), s.end(), std::uint8_t{0xff});
                               return s;
                             }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editable_table edited{fixture_assets()};
    edited.replace_stream("/controls.html", c.make(stream_of("/controls.html")));
    const auto table = edited.table();
    EXPECT_FALSE(read_asset(table, "/controls.html"));
    // Damage shows only on reading; the entry itself is still found, which lets a caller tell a
    // broken asset from an unknown one.
    EXPECT_NE(find_asset(table, "/controls.html"), nullptr);
    EXPECT_EQ(read_asset(table, "/index.html"), fixture_file("/index.html"));
  }
}

TEST(AssetTableTest, FilesLargerThanTheBuffersReadWhole) {
  // Incompressible bytes, so both the stream and the file span many 4,096-byte buffers; and a
  // highly compressible file, whose small stream expands into many output buffers.
  std::vector<std::uint8_t> noisy(50'000);
  // A fixed starting value gives the same bytes on every run. The arithmetic wraps at 32 bits, and
  // the top byte is taken because the low bits of such a generator repeat after short cycles.
  std::uint32_t state = 12345;
  for (auto& byte : noisy) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const std::vector<std::uint8_t> repetitive(200'000, std::uint8_t{'a'});
  const std::vector<std::uint8_t>* files[] = {&noisy, &repetitive};
  for (const auto* file : files) {
    std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(file->size()));
    // In and out: the capacity of the buffer on entry, the actual compressed length on return, to
    // which the stream is then cut.
    std::size_t size = stream.size();
    ASSERT_EQ(
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              file->size(), file->data(), &size, stream.data()),
        BROTLI_TRUE);
    stream.resize(size);
    editable_table edited{fixture_assets()};
    edited.replace_stream("/audio.html", stream);
    EXPECT_EQ(read_asset(edited.table(), "/audio.html"), *file);
  }
}

// Fails the first allocation, then the second, and so on, until a read finishes before the fault
// is reached. Each earlier round must give an empty result, neither an exception nor partial
// bytes.
TEST(AssetTableTest, RunningOutOfMemoryWhileReadingYieldsNothing) {
  const auto expected = fixture_file(k_fixture_script);
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::optional<std::vector<std::uint8_t>> read;
    bool fired = false;
    {
      // The fault lives only in this inner scope, because the assertions and traces outside it may
      // allocate too. Whether it fired is noted before the scope ends.
      quillora::testing::scoped_allocation_fault fault{n};
      read = read_asset(fixture_assets(), k_fixture_script);
      fired = quillora::testing::allocation_fault::fired();
    }
    // The read needed fewer than n allocations, so every failure point has been covered; the
    // result must now be complete and the loop can end.
    if (!fired) {
      EXPECT_EQ(read, expected);
      break;
    }
    EXPECT_FALSE(read);
  }
}

}  // namespace
}  // namespace quillora::app_context
