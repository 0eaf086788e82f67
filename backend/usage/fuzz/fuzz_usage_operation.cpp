// Feeds arbitrary bytes to the reader of the lease operation answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/usage/fuzz/fuzz_checks.hpp"

// A refusal is already checked inside `decoded`, which aborts unless it is the fixed error; here
// an accepted answer's strings and numbers must occur in the plain parse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillora::usage;
  using namespace quillora::usage::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = decoded<OperationResponse>(text)) {
    const auto whole = plain_value(text);
    check_lease(whole, answer->lease);
    // Proofs and error are optional parts, so their strings are looked for only when present.
    if (answer->proofs) {
      require(holds_string(whole, answer->proofs->tts.expose()));
      require(holds_string(whole, answer->proofs->soniox_temp_key.expose()));
    }
    if (answer->error) {
      require(holds_string(whole, answer->error->code));
      require(holds_string(whole, answer->error->message));
    }
  }
  return 0;
}
