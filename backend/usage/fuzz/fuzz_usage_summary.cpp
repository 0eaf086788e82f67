// Feeds arbitrary bytes to the reader of the usage summary answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/usage/fuzz/fuzz_checks.hpp"

// The three counts must occur as integers somewhere in the plain parse. The search ignores key
// names, so it catches an invented number but not two counts that were swapped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillora::usage;
  using namespace quillora::usage::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = decoded<UsageSummary>(text)) {
    const auto whole = plain_value(text);
    require(holds_integer(whole, answer->summary.available_seconds));
    require(holds_integer(whole, answer->summary.prepared_lease_count));
    require(holds_integer(whole, answer->summary.active_lease_count));
  }
  return 0;
}
