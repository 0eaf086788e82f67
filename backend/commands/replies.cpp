/*
 * Builds each reply as a status with a finished JSON body. The reply_from overloads choose between
 * the success and the failure forms, and an argument error takes the plain text path instead of
 * becoming an error object.
 */
#include "backend/commands/replies.hpp"

#include <utility>

#include "backend/json/writer.hpp"

namespace quillora::commands {

command_reply reply_ok(const boost::json::value& value) {
  return command_reply{reply_status::ok, json::write(value)};
}

// The text becomes the body unchanged and unchecked, so the caller must pass complete JSON.
command_reply reply_json(std::string json_text) {
  return command_reply{reply_status::ok, std::move(json_text)};
}

command_reply reply_null() {
  return reply_ok(nullptr);
}

command_reply reply_app_error(error::AppError error) {
  return command_reply{reply_status::error,
                       json::write(error::into_command_error(std::move(error)))};
}

// The body is a quoted JSON string, so a page can tell it from the object that reply_app_error
// writes.
command_reply reply_error_text(std::string_view text) {
  std::string body;
  json::append_string(body, text);
  return command_reply{reply_status::error, std::move(body)};
}

command_reply reply_argument_error(const argument_error& error) {
  return reply_error_text(error.message);
}

command_reply reply_from(boost::system::result<boost::json::value, error::AppError> outcome) {
  if (!outcome)
    return reply_app_error(std::move(outcome).error());
  return reply_ok(*outcome);
}

command_reply reply_from(boost::system::result<void, error::AppError> outcome) {
  if (!outcome)
    return reply_app_error(std::move(outcome).error());
  return reply_null();
}

}  // namespace quillora::commands
