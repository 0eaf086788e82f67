// Feeds arbitrary bytes to the reader of the prepare answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/usage/fuzz/fuzz_checks.hpp"

// Lease and proof are both required parts of this answer, so once `decoded` accepts the text they
// are checked without a presence test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillora::usage;
  using namespace quillora::usage::fuzzing;
  // Views the fuzzer's bytes without a copy; they need not end in a null.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = decoded<PrepareResponse>(text)) {
    const auto whole = plain_value(text);
    check_lease(whole, answer->lease);
    require(holds_string(whole, answer->proof.audience));
    require(holds_string(whole, answer->proof.token.expose()));
  }
  return 0;
}
