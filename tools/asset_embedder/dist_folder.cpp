/*
 * Turns a folder on disk into assets named by slash-led keys, either all at once or file by file
 * on request. read_dist_folder walks the tree, checks each name against app_context::to_asset_key,
 * loads the bytes and sorts the result; script_hash_sources then derives the policy entries from
 * that list. folder_assets runs both once for the hashes and returns a reader that goes back to
 * the disk on each call. Failures travel as dist_error values, apart from a failed digest, which
 * throws.
 */
#include "tools/asset_embedder/dist_folder.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quillora::asset_embedder {

namespace fs = std::filesystem;

namespace {

// Joined with +=: GCC 12 at -O3 warns falsely (-Wrestrict) about "literal" + std::string.
std::string text_of(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts)
    text += part;
  return text;
}

// Loads the whole file into memory. A failed open and a read that breaks off midway are told
// apart, so a truncated file is not passed on as complete.
boost::system::result<std::vector<std::uint8_t>, dist_error> read_file(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in)
    return dist_error{text_of({"cannot open ", path.string()})};
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>{in},
                                  std::istreambuf_iterator<char>{}};
  if (in.bad())
    return dist_error{text_of({"cannot read ", path.string()})};
  return bytes;
}

}  // namespace

// boost::system::result finds this by argument-dependent lookup and calls it when value() is used
// on a result that holds an error, so it has to stay in the namespace of dist_error.
void throw_exception_from_error(const dist_error& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

boost::system::result<std::vector<dist_file>, dist_error> read_dist_folder(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it{root, ec};
  if (ec)
    return dist_error{text_of({"cannot list ", root.string(), ": ", ec.message()})};
  std::vector<dist_file> files;
  for (; it != fs::recursive_directory_iterator{}; it.increment(ec)) {
    if (ec)
      return dist_error{text_of({"cannot list ", root.string(), ": ", ec.message()})};
    if (!it->is_regular_file(ec))
      continue;
    const auto relative = it->path().lexically_relative(root).generic_string();
    const auto key = app_context::to_asset_key(relative);
    // The key must be the relative path with a slash in front and nothing else changed:
    // "assets/a.js" has to give "/assets/a.js". A name that the key form would alter is refused,
    // because a lookup by key could not lead back to the file.
    if (!key || *key != text_of({"/", relative}))
      return dist_error{text_of({"no asset key can name ", it->path().string()})};
    auto bytes = read_file(it->path());
    if (!bytes)
      return bytes.error();
    files.push_back({*key, std::move(*bytes)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // entering its body again. Without this check a partly listed folder would pass as complete.
  if (ec)
    return dist_error{text_of({"cannot list ", root.string(), ": ", ec.message()})};
  if (files.empty())
    return dist_error{root.string() + " holds no files"};
  // Directory order is unspecified; sorting makes the result, and the hash list derived from it,
  // the same for the same folder.
  std::sort(files.begin(), files.end(),
            [](const dist_file& a, const dist_file& b) { return a.key < b.key; });
  return files;
}

std::string script_hash_source(std::span<const std::uint8_t> script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  if (EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // 4 * ceil(32 / 3) characters and the terminating NUL EVP_EncodeBlock writes.
  std::array<unsigned char, 45> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(length));
  std::string source = "'sha256-";
  source.append(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written));
  source += '\'';
  return source;
}

std::vector<std::string> script_hash_sources(const std::vector<dist_file>& files) {
  std::vector<std::string> sources;
  for (const auto& file : files) {
    if (file.key.ends_with(".js"))
      sources.push_back(script_hash_source(file.bytes));
  }
  return sources;
}

boost::system::result<app_context::served_assets, dist_error> folder_assets(const fs::path& root) {
  auto files = read_dist_folder(root);
  if (!files)
    return files.error();
  app_context::served_assets assets;
  assets.script_hashes = script_hash_sources(*files);
  // `root` is captured by value because the reader outlives this call. A relative root is resolved
  // against the working directory at the time of each read.
  assets.read = [root](std::string_view key) {
    app_context::asset_read_result result;
    // The resolver hands over checked keys only; checking again keeps this reader safe alone.
    const auto checked = app_context::to_asset_key(key);
    if (!checked || *checked != key)
      return result;
    // The leading slash has to go: joining a path with an absolute one drops the left side, so
    // root / "/index.html" would be just "/index.html".
    const auto path = root / fs::path{std::string{key.substr(1)}};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
      return result;
    auto bytes = read_file(path);
    if (!bytes) {
      // The file exists but could not be loaded, which is reported differently from the untouched
      // result returned for a missing one.
      result.status = app_context::asset_status::unreadable;
      return result;
    }
    result.status = app_context::asset_status::found;
    result.bytes = std::move(*bytes);
    return result;
  };
  return assets;
}

}  // namespace quillora::asset_embedder
