// Feeds arbitrary bytes to the stored-credential reader. Besides crashes and sanitizer reports it
// checks that the reader takes exactly the JSON objects that carry the required members with
// values of their kinds, that what it reads writes back to a text it reads as the same record,
// and that a refusal never quotes the text: its message is one of the reader's fixed rules or a
// syntax message, and a syntax message holds no quotation mark or backtick.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backend/device_auth/credential_record.hpp"

namespace {

using namespace quillora;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_credential_record invariant broken: %s\n", what);
  std::abort();
}

constexpr std::string_view k_rules[] = {
    "invalid stored credential, expected a JSON object",
    "invalid value for `version`, expected an integer from 0 to 255",
    "invalid value for `device_id`, expected a string",
    "invalid value for `refresh_credential`, expected a string",
    "invalid value for `state`, expected \"active\" or \"tombstone\"",
    "duplicate field `version`",
    "duplicate field `device_id`",
    "duplicate field `refresh_credential`",
    "duplicate field `state`",
    "missing field `version`",
    "missing field `device_id`",
    "missing field `refresh_credential`",
};

bool is_rule(std::string_view message) {
  for (auto rule : k_rules) {
    if (message == rule) {
      return true;
    }
  }
  return false;
}

// Whether boost's value of the text breaks a rule (0), or may be within them (-1): boost keeps
// the last of repeated members and reads "-0" as an integer, both of which the reader refuses, so
// only a refusal can be judged from boost's value. A text the reader accepted has no repeated
// member, so boost's value is exactly what the reader saw.
int judged_by_boost(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) {
    return 0;
  }
  const auto* version = o->if_contains("version");
  const auto* device = o->if_contains("device_id");
  const auto* credential = o->if_contains("refresh_credential");
  const auto* state = o->if_contains("state");
  if (version == nullptr || device == nullptr || credential == nullptr) {
    return 0;
  }
  if (!device->is_string() || !credential->is_string()) {
    return 0;
  }
  // A fraction or an exponent makes a double in boost. ("-0" is boost's integer 0, which the
  // reader refuses: only acceptance is judged here.)
  if (!version->is_int64() || version->get_int64() < 0 || version->get_int64() > 255) {
    return 0;
  }
  if (state != nullptr) {
    if (!state->is_string()) {
      return 0;
    }
    const auto& s = state->get_string();
    if (s != "active" && s != "tombstone") {
      return 0;
    }
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = device_auth::read_credential_record(text);

  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);

  if (!read) {
    const std::string& message = read.error().message;
    if (message.empty()) {
      fail("refusal without a message");
    }
    if (!is_rule(message) &&
        (message.find('"') != std::string::npos || message.find('`') != std::string::npos)) {
      fail("refusal quotes something that is not a rule");
    }
    return 0;
  }

  if (ec) {
    fail("reader accepted a text that is not JSON");
  }
  if (judged_by_boost(parsed) == 0) {
    fail("reader accepted a text that breaks a rule");
  }

  // What was read writes back and reads back as the same record.
  const auto written = device_auth::write_credential_record(*read);
  if (!written) {
    fail("a record read from JSON cannot be written");
  }
  const auto again = device_auth::read_credential_record(written->expose());
  if (!again || !(*again == *read)) {
    fail("written record does not read back");
  }
  return 0;
}
