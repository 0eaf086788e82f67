#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "backend/commands/command_item.hpp"
#include "backend/error/app_error.hpp"

// How a command's outcome becomes its one reply. The body is JSON text, written by the house
// writer (so doubles keep their ".0" and texts stay raw UTF-8), ready for the shell to hand over.
// Writing cannot fail (a non-finite double is written as null), so no reply carries a serialiser's
// message.
namespace quillora::commands {

enum class reply_status { ok, error };

struct command_reply {
  reply_status status = reply_status::ok;
  std::string body;  // JSON text

  friend bool operator==(const command_reply&, const command_reply&) = default;
};

// Success with `value`; a command without a result replies with null.
[[nodiscard]] command_reply reply_ok(const boost::json::value& value);
[[nodiscard]] command_reply reply_null();
// Success with a result already written as compact JSON text.
[[nodiscard]] command_reply reply_json(std::string json_text);

// The command ran and failed: the error's command object, keys in sorted order ("code",
// "message", "recoverable", "source", "suggestedAction"; a missing action is null).
[[nodiscard]] command_reply reply_app_error(error::AppError error);

// The call failed before the command's work began: the text as a JSON string.
[[nodiscard]] command_reply reply_error_text(std::string_view text);
[[nodiscard]] command_reply reply_argument_error(const argument_error& error);

// The reply to a command's outcome.
[[nodiscard]] command_reply reply_from(
    boost::system::result<boost::json::value, error::AppError> outcome);
[[nodiscard]] command_reply reply_from(boost::system::result<void, error::AppError> outcome);

}  // namespace quillora::commands
