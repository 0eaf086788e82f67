// Feeds arbitrary bytes to the reading of a rejected request's envelope: the status is kept, and
// the code and message are the defaults or strings the body holds (the message redacted).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/error/redaction.hpp"
#include "backend/usage/fuzz/fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillora::usage;
  using namespace quillora::usage::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint16_t status = size > 0 ? static_cast<std::uint16_t>(300 + data[0]) : 500;
  const auto refusal = usage_rejection(status, text);
  require(refusal.status == status);
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(text, ec);
  require(refusal.code == "usage_unavailable" || holds_string(parsed, refusal.code));
  require(refusal.message == "Usage service rejected request" ||
          refusal.message == quillora::error::redact_sensitive_text(refusal.message));
  return 0;
}
