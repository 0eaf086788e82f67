#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "backend/app_context/asset_serving.hpp"

// The front end's dist folder as files keyed the way the asset table keys them, for the build-time
// embedder and for the test host's folder mode. Not used by the program at run time.
namespace quillora::asset_embedder {

struct dist_error {
  std::string message;
};

[[noreturn]] void throw_exception_from_error(const dist_error& error,
                                             const boost::source_location& location);

struct dist_file {
  std::string key;  // "/index.html": the path below the folder, in key form
  std::vector<std::uint8_t> bytes;
};

// Every regular file below `root`, ordered by key. Fails on a file that cannot be read, on a name
// that has no safe key form (a backslash, a control character) and on an empty folder.
[[nodiscard]] boost::system::result<std::vector<dist_file>, dist_error> read_dist_folder(
    const std::filesystem::path& root);

// "'sha256-<standard padded Base64 of the SHA-256 digest>'": a script source for the policy.
[[nodiscard]] std::string script_hash_source(std::span<const std::uint8_t> script);

// The hash sources of the scripts (keys ending in ".js") among `files`, in key order.
[[nodiscard]] std::vector<std::string> script_hash_sources(const std::vector<dist_file>& files);

// Serves `root` through the same resolver and header rules as the embedded table, reading each
// file when it is asked for; the script hashes are those of the folder when this is called.
[[nodiscard]] boost::system::result<app_context::served_assets, dist_error> folder_assets(
    const std::filesystem::path& root);

}  // namespace quillora::asset_embedder
