/*
 * Builds credential errors as a kind plus a finished message, and converts one to an exception
 * when a caller demands a value from a failed result. The factories go through a private
 * constructor, so outside code cannot pair a kind with a text of its own. Details are copied into
 * the message, so the views passed in need to live only for the call.
 */
#include <stdexcept>

#include "backend/credentials/credential_error.hpp"

namespace quillora::credentials {

namespace {

// Reserves the full length first, so the two appends do not reallocate. "Platform failure: " and
// "timeout" give "Platform failure: timeout".
std::string join(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

}  // namespace

credential_error credential_error::no_entry() {
  return {credential_error_kind::no_entry, "No matching credential found"};
}

credential_error credential_error::bad_encoding() {
  return {credential_error_kind::bad_encoding, "Password data is not valid UTF-8"};
}

credential_error credential_error::platform_failure(std::string_view detail) {
  return {credential_error_kind::platform_failure, join("Platform failure: ", detail)};
}

credential_error credential_error::no_storage_access(std::string_view detail) {
  return {credential_error_kind::no_storage_access,
          join("Couldn't access platform storage: ", detail)};
}

credential_error credential_error::malformed_secret_data(std::string_view detail) {
  return {credential_error_kind::malformed_secret_data, join("Secret data is malformed: ", detail)};
}

credential_error credential_error::malformed_store_data(std::string_view detail) {
  return {credential_error_kind::malformed_store_data, join("Store data is malformed: ", detail)};
}

// Names the attribute and the limit, not the value: "user" and 255 give "Value of 'user' is longer
// than the platform limit of 255 chars".
credential_error credential_error::too_long(std::string_view attribute, std::size_t limit) {
  std::string s = "Value of '";
  s.append(attribute).append("' is longer than the platform limit of ");
  s.append(std::to_string(limit)).append(" chars");
  return {credential_error_kind::too_long, std::move(s)};
}

credential_error credential_error::invalid(std::string_view attribute, std::string_view reason) {
  std::string s = "Value of '";
  s.append(attribute).append("' is invalid: ").append(reason);
  return {credential_error_kind::invalid, std::move(s)};
}

// The caller formats the list of entries: 2 and "a, b" give "Entry is matched by 2 credentials: a,
// b".
credential_error credential_error::ambiguous(std::size_t count, std::string_view entries) {
  std::string s = "Entry is matched by ";
  s.append(std::to_string(count)).append(" credentials: ").append(entries);
  return {credential_error_kind::ambiguous, std::move(s)};
}

credential_error credential_error::no_default_store() {
  return {credential_error_kind::no_default_store,
          "No default store has been set, so cannot search or create entries"};
}

credential_error credential_error::unsupported(std::string_view operation) {
  return {credential_error_kind::unsupported, join("Unsupported: ", operation)};
}

// Boost finds this function by argument-dependent lookup when value() is called on a failed
// result. Only the message survives in the exception, so code that must tell kinds apart has to
// examine error() instead of catching. The source location is ignored.
void throw_exception_from_error(const credential_error& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

}  // namespace quillora::credentials
