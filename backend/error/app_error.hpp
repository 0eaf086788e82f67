#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>

namespace quillora::error {

// The one error value that crosses every boundary of the back end: commands return it to the
// pages, the bridges send it as "app://error", the session hooks hand it to the coordinator.
// Plain owned data: copy or move it between tasks and threads freely.
//
// Every constructor passes the message through `redact_sensitive_text`, so no error text the
// program composes (a transport or provider error, a reader's message quoting what it saw, a
// service's message) carries a secret in one of the forms redaction knows, whoever built it.
struct AppError {
  std::string code;     // snake_case, stable for the pages
  std::string source;   // "stt", "tts", "session", "lease", "system_audio", "audio", "window",
                        // "overlay", "settings", "auth" or "usage"
  std::string message;  // a sentence for the user, or the text of the underlying error
  bool recoverable = false;
  std::optional<std::string> suggested_action;  // a short imperative hint

  // All three copy the fixed texts; they differ in where the message and code come from.
  // `create` stands for the constructor that takes only fixed texts.
  static AppError create(std::string_view code, std::string_view source, std::string_view message,
                         bool recoverable,
                         std::optional<std::string_view> suggested_action = std::nullopt);
  // The message is a text built at run time and moved in.
  static AppError with_message(std::string_view code, std::string_view source, std::string message,
                               bool recoverable,
                               std::optional<std::string_view> suggested_action = std::nullopt);
  // Lifts a service error (device sign-in, usage metering) whose code and message pass through.
  static AppError from_service(const std::string& code, std::string_view source,
                               std::string message, bool recoverable,
                               std::optional<std::string_view> suggested_action = std::nullopt);

  friend bool operator==(const AppError&, const AppError&) = default;
};

// Text form: the message alone.
std::string to_string(const AppError& error);
std::ostream& operator<<(std::ostream& out, const AppError& error);

// Debug form, for diagnostics only, never sent to a page:
//   AppError { code: "stt_not_ready", source: "stt", message: "...", recoverable: true,
//   suggested_action: None }
// Texts are written as JSON string literals (quotes, backslashes and control characters escaped);
// a present suggested action is written Some("...").
std::string debug_string(const AppError& error);

// The "app://error" payload: {"code","source","message","recoverable","suggestedAction"} in that
// order; "suggestedAction" is null when there is none.
boost::json::value to_event_value(const AppError& error);
std::string to_event_json(const AppError& error);

// The failure value of a command: the same five members with their keys in sorted order
// ("code", "message", "recoverable", "source", "suggestedAction"). Consumes the error.
boost::json::value into_command_error(AppError&& error);

// Lets boost::system::result<T, AppError>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const AppError& error,
                                             const boost::source_location& location);

}  // namespace quillora::error
