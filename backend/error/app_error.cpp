/*
 * Builds the error value and renders it for its readers. The three factories redact the message
 * and copy the views they are given, so a finished error owns its text; code, source and suggested
 * action are kept as passed. The renderers work from those fields and produce plain text, debug
 * text, a JSON event, a command's failure value or an exception. None of them redacts, so a
 * message assigned straight to the field would go out unchanged.
 */
#include "backend/error/app_error.hpp"

#include <stdexcept>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/throw_exception.hpp>

#include "backend/error/redaction.hpp"
#include "backend/json/writer.hpp"

namespace quillora::error {

namespace {

// The caller's view may point at text that dies before the error does, so the action is copied. An
// absent action stays absent and does not turn into an empty string.
std::optional<std::string> copy_action(std::optional<std::string_view> action) {
  if (!action)
    return std::nullopt;
  return std::string(*action);
}

// An absent action becomes JSON null and a present but empty one becomes "", so the member exists
// in both cases.
boost::json::value action_value(const std::optional<std::string>& action) {
  if (!action)
    return nullptr;
  return boost::json::string(*action);
}

}  // namespace

AppError AppError::create(std::string_view code, std::string_view source, std::string_view message,
                          bool recoverable, std::optional<std::string_view> suggested_action) {
  return AppError{std::string(code), std::string(source), redact_sensitive_text(message),
                  recoverable, copy_action(suggested_action)};
}

AppError AppError::with_message(std::string_view code, std::string_view source, std::string message,
                                bool recoverable,
                                std::optional<std::string_view> suggested_action) {
  return AppError{std::string(code), std::string(source), redact_sensitive_text(message),
                  recoverable, copy_action(suggested_action)};
}

AppError AppError::from_service(const std::string& code, std::string_view source,
                                std::string message, bool recoverable,
                                std::optional<std::string_view> suggested_action) {
  return AppError{code, std::string(source), redact_sensitive_text(message), recoverable,
                  copy_action(suggested_action)};
}

std::string to_string(const AppError& error) {
  return error.message;
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  return out << error.message;
}

std::string debug_string(const AppError& error) {
  std::string out = "AppError { code: ";
  json::append_string(out, error.code);
  out += ", source: ";
  json::append_string(out, error.source);
  out += ", message: ";
  json::append_string(out, error.message);
  out += ", recoverable: ";
  out += error.recoverable ? "true" : "false";
  out += ", suggested_action: ";
  if (error.suggested_action) {
    out += "Some(";
    json::append_string(out, *error.suggested_action);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

boost::json::value to_event_value(const AppError& error) {
  boost::json::object obj;
  obj.reserve(5);
  obj.emplace("code", error.code);
  obj.emplace("source", error.source);
  obj.emplace("message", error.message);
  obj.emplace("recoverable", error.recoverable);
  obj.emplace("suggestedAction", action_value(error.suggested_action));
  return obj;
}

std::string to_event_json(const AppError& error) {
  return json::write(to_event_value(error));
}

boost::json::value into_command_error(AppError&& error) {
  // Inserted in sorted key order; boost::json::object keeps insertion order.
  boost::json::object obj;
  obj.reserve(5);
  obj.emplace("code", std::move(error.code));
  obj.emplace("message", std::move(error.message));
  obj.emplace("recoverable", error.recoverable);
  obj.emplace("source", std::move(error.source));
  // Still valid to read here: the moves above touch code, message and source, not the action.
  obj.emplace("suggestedAction", action_value(error.suggested_action));
  return obj;
}

// boost::system finds this function by argument-dependent lookup, so it has to stay in AppError's
// namespace. For stt_not_ready the exception text is "stt_not_ready: STT connection did not become
// ready"; source and action are left out.
void throw_exception_from_error(const AppError& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.code + ": " + error.message), location);
}

}  // namespace quillora::error
