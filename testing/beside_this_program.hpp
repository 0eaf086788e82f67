#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::testing {

// Makes absolute a path that the build gives relative to the directory of the running test
// executable (a helper program, a fixture folder). Relative paths keep the compile line the same in
// every checkout, so that the compiler cache serves a clone at another path. The executable's own
// path comes from /proc/self/exe (Linux).
inline std::string beside_this_program(std::string_view relative) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace quillora::testing
