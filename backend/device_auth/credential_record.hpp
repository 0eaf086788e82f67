#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"

// The device credential as the credential store keeps it: one record, and its one text form.
namespace quillora::device_auth {

enum class CredentialState {
  // The record holds a usable refresh credential.
  active,
  // The desktop was signed out or its device revoked: the refresh credential is empty, and every
  // reader treats the record like an absent one. It keeps the device id.
  tombstone,
};

// The stored device credential. Two records are equal when every field is, texts byte for byte.
struct CredentialRecord {
  // 1 for every record this program writes; a stored record of another version is refused.
  std::uint8_t version = 1;
  std::string device_id;
  // Secret: it never prints. Empty in a tombstone.
  credentials::secret_string refresh_credential;
  CredentialState state = CredentialState::active;

  friend bool operator==(const CredentialRecord&, const CredentialRecord&) = default;
};

// Why a stored text could not be read, or a record not written. The message names the rule that
// was broken and the member by its name, never a value of the text: the text holds a secret.
struct credential_text_error {
  std::string message;

  friend bool operator==(const credential_text_error&, const credential_text_error&) = default;
};

// Lets boost::system::result<T, credential_text_error>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const credential_text_error& error,
                                             const boost::source_location& location);

// The record's stored text: one compact JSON object with exactly "version", "device_id",
// "refresh_credential" and "state", in this order; strings in raw UTF-8 with only the quotation
// mark, the reverse solidus and U+0000 to U+001F escaped; no white space, no line break at the
// end. Fails, rather than repair the text, when the device id or the refresh credential is not
// valid UTF-8. The text is a secret (it holds the refresh credential).
[[nodiscard]] boost::system::result<credentials::secret_string, credential_text_error>
write_credential_record(const CredentialRecord& record);

// Reads a stored text, by these rules and no others:
// - exactly one JSON value, with only space, tab, line feed and carriage return around it;
// - an object (an array, a string, a number, true, false or null is refused); members matched by
//   their exact names; a member of another name is skipped whatever its value; "version",
//   "device_id" or "refresh_credential" missing, or any of the four given twice, is refused;
// - "version" an integer from 0 to 255 (no fraction, exponent or sign); "device_id" and
//   "refresh_credential" strings (the empty one included); "state", when present, exactly
//   "active" or "tombstone", and active when absent.
// The version is not judged here: a caller refuses one other than 1.
[[nodiscard]] boost::system::result<CredentialRecord, credential_text_error> read_credential_record(
    std::string_view text);

}  // namespace quillora::device_auth
