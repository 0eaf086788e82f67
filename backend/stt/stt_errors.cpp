/*
 * Builds the speech-to-text errors from a table of constant rows, one factory for each row.
 * Factories with a fixed message pass just the row to `make_error`; those whose message depends on
 * the failure pass the text as well, and their rows leave the message empty. The rows are also
 * gathered in one array, which `stt_error_rows` exposes. A new error therefore needs three things
 * here: a row, an entry in the array and a factory.
 */
#include "backend/stt/stt_errors.hpp"

#include <array>
#include <utility>

namespace quillora::stt {

namespace {

using error::error_row;
using error::make_error;

// Advice texts used as the last column by several rows. They are views of string literals, which
// live for the whole program, so rows and copies of rows can hold them freely.
constexpr std::string_view k_new_stt_session = "Start a new STT session";
constexpr std::string_view k_restart_session = "Restart the session";
constexpr std::string_view k_reconnect_stt = "Reconnect the STT session";

// Columns are code, source, message, a flag and the advice. This row and the next share the code
// `invalid_endpoint`, so only the message tells a malformed URL from one with the wrong scheme.
constexpr error_row k_invalid_endpoint_url{"invalid_endpoint", "stt", "Relay server URL is invalid",
                                           true, k_new_stt_session};
constexpr error_row k_invalid_endpoint_scheme{
    "invalid_endpoint", "stt", "Relay server URL must use HTTPS", true, k_new_stt_session};
// The source is `usage` here and `lease` in the next row; the other rows in the table use `stt`.
constexpr error_row k_edge_usage_unavailable{"invalid_configuration", "usage",
                                             "Edge usage is unavailable", false,
                                             "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"};
constexpr error_row k_lease_invalid_response{"invalid_response", "lease",
                                             "The server returned an invalid response.", false,
                                             "Sign in and start a new STT session"};
// Shares its code with the three rows below but differs in the last two columns: the flag is false
// and there is no advice, while those have true and ask for a new session.
constexpr error_row k_temp_key_expiry_invalid{"temp_key_invalid_response", "stt",
                                              "Temporary key expiry is invalid", false, ""};
constexpr error_row k_temp_key_response_unreadable{"temp_key_invalid_response", "stt",
                                                   "Temporary key response could not be read", true,
                                                   k_new_stt_session};
// The size is plain text, not derived from a constant, so it has to be changed by hand if the
// limit changes.
constexpr error_row k_temp_key_response_too_large{"temp_key_invalid_response", "stt",
                                                  "Temporary key response exceeds 64 KiB", true,
                                                  k_new_stt_session};
constexpr error_row k_temp_key_response_invalid{"temp_key_invalid_response", "stt",
                                                "Temporary key response is invalid", true,
                                                k_new_stt_session};
// The message is "Temporary key request returned HTTP {status}".
constexpr error_row k_temp_key_request_status{"temp_key_request_failed", "stt", "", true,
                                              k_new_stt_session};
// This row, the next and the HTTP status row above share the code `temp_key_request_failed`; only
// the message separates them.
constexpr error_row k_temp_key_client_failed{
    "temp_key_request_failed", "stt", "Temporary key client failed", true, k_new_stt_session};
constexpr error_row k_temp_key_request_failed{
    "temp_key_request_failed", "stt", "Temporary key request failed", true, k_new_stt_session};

// The message is empty because the factory supplies the text of the actual failure. The same holds
// for the configuration, command, read and write rows that follow.
constexpr error_row k_stt_connect_failed{"stt_connect_failed", "stt", "", true, k_reconnect_stt};
constexpr error_row k_stt_config_send_failed{"stt_config_send_failed", "stt", "", true,
                                             k_reconnect_stt};
constexpr error_row k_stt_command_failed{"stt_command_failed", "stt", "", true, k_reconnect_stt};
constexpr error_row k_stt_read_failed{"stt_read_failed", "stt", "", true, k_reconnect_stt};
constexpr error_row k_stt_write_failed{"stt_write_failed", "stt", "", true, k_reconnect_stt};
// Has a fixed message, unlike its neighbours: `SonioxTransport::send_command` raises it from the
// connected flag alone, with no lower error to quote.
constexpr error_row k_stt_not_connected{
    "stt_not_connected", "stt", "The STT WebSocket is not connected", true, k_reconnect_stt};
// The message is "Invalid Soniox response: {reader error}".
constexpr error_row k_soniox_invalid_message{"soniox_invalid_message", "stt", "", true,
                                             k_reconnect_stt};
// The message is "Invalid Soniox result: {reader error}".
constexpr error_row k_soniox_invalid_result{"soniox_invalid_result", "stt", "", true,
                                            k_reconnect_stt};
// The code is "soniox_" followed by the provider's code; the message is the provider's.
constexpr error_row k_soniox_provider_error{"soniox_provider_error", "stt", "", true,
                                            "Reconnect with a fresh temporary key"};

// From here to the lifecycle row the flag is false and the advice is to restart the session, where
// the connection rows above have true and mostly advise a reconnect.
constexpr error_row k_invalid_sample_rate{
    "invalid_sample_rate", "stt", "The audio sample rate is invalid", false, k_restart_session};
constexpr error_row k_operation_cancelled{"operation_cancelled", "stt",
                                          "The STT start was cancelled", false, k_restart_session};
// One code covers both sample rate rows: this one is for a key already consumed, the next for a
// key whose connection is still being made.
constexpr error_row k_sample_rate_changed_after_key_consumed{
    "sample_rate_change_requires_new_key", "stt",
    "The sample rate changed after the single-use key was consumed", false, k_restart_session};
constexpr error_row k_sample_rate_changed_while_connecting{
    "sample_rate_change_requires_new_key", "stt",
    "The sample rate changed while the single-use key was connecting", false, k_restart_session};
constexpr error_row k_single_use_key_disconnected{"single_use_key_disconnected", "stt",
                                                  "The single-use STT connection ended", false,
                                                  k_restart_session};
// Raised by `stt_close_with_deadline` when the transport's `close` has not returned within the
// limit.
constexpr error_row k_stt_close_timeout{
    "stt_close_timeout", "stt", "The STT connection did not close before the teardown deadline",
    false, k_restart_session};
constexpr error_row k_stt_connect_teardown_failed{"stt_connect_teardown_failed", "stt",
                                                  "The STT connection teardown failed", false,
                                                  k_restart_session};
constexpr error_row k_stt_connect_timeout{
    "stt_connect_timeout", "stt", "The STT connection timed out before the handshake completed",
    false, k_restart_session};
constexpr error_row k_stt_lifecycle_failed{
    "stt_lifecycle_failed", "stt", "The STT lifecycle operation failed", false, k_restart_session};
// Breaks the pattern of the rows above: the flag is true and the advice is empty.
constexpr error_row k_stt_not_ready{"stt_not_ready", "stt", "STT connection did not become ready",
                                    true, ""};

// The array's length is deduced, so a row left out still compiles and its factory still works; it
// would just be absent from `stt_error_rows`. Entries follow the order of the declarations.
constexpr std::array k_rows{
    k_invalid_endpoint_url,
    k_invalid_endpoint_scheme,
    k_edge_usage_unavailable,
    k_lease_invalid_response,
    k_temp_key_expiry_invalid,
    k_temp_key_response_unreadable,
    k_temp_key_response_too_large,
    k_temp_key_response_invalid,
    k_temp_key_request_status,
    k_temp_key_client_failed,
    k_temp_key_request_failed,
    k_stt_connect_failed,
    k_stt_config_send_failed,
    k_stt_command_failed,
    k_stt_read_failed,
    k_stt_write_failed,
    k_stt_not_connected,
    k_soniox_invalid_message,
    k_soniox_invalid_result,
    k_soniox_provider_error,
    k_invalid_sample_rate,
    k_operation_cancelled,
    k_sample_rate_changed_after_key_consumed,
    k_sample_rate_changed_while_connecting,
    k_single_use_key_disconnected,
    k_stt_close_timeout,
    k_stt_connect_teardown_failed,
    k_stt_connect_timeout,
    k_stt_lifecycle_failed,
    k_stt_not_ready,
};

// The row's error with the lower error's text; make_error redacts it.
error::AppError redacted(const error_row& row, std::string text) {
  // The text stands in for the row's empty message; code, source, flag and advice still come from
  // the row.
  return make_error(row, std::move(text));
}

}  // namespace

std::span<const error::error_row> stt_error_rows() noexcept {
  // The span refers to a constant with static storage, so it stays valid for the whole program and
  // callers may keep it.
  return k_rows;
}

error::AppError invalid_endpoint_url() {
  return make_error(k_invalid_endpoint_url);
}
error::AppError invalid_endpoint_scheme() {
  return make_error(k_invalid_endpoint_scheme);
}
error::AppError edge_usage_unavailable() {
  return make_error(k_edge_usage_unavailable);
}
error::AppError lease_invalid_response() {
  return make_error(k_lease_invalid_response);
}
error::AppError temp_key_expiry_invalid() {
  return make_error(k_temp_key_expiry_invalid);
}
error::AppError temp_key_response_unreadable() {
  return make_error(k_temp_key_response_unreadable);
}
error::AppError temp_key_response_too_large() {
  return make_error(k_temp_key_response_too_large);
}
error::AppError temp_key_response_invalid() {
  return make_error(k_temp_key_response_invalid);
}
// The number goes into the message only: status 503 gives "Temporary key request returned HTTP
// 503", while the code stays `temp_key_request_failed` for every status.
error::AppError temp_key_request_status(unsigned status) {
  return make_error(k_temp_key_request_status,
                    "Temporary key request returned HTTP " + std::to_string(status));
}
error::AppError temp_key_client_failed() {
  return make_error(k_temp_key_client_failed);
}
error::AppError temp_key_request_failed() {
  return make_error(k_temp_key_request_failed);
}

// `SonioxConnector::connect` passes either its own sentence about an invalid address or the
// message of the failed connection attempt.
error::AppError stt_connect_failed(std::string text) {
  return redacted(k_stt_connect_failed, std::move(text));
}
error::AppError stt_config_send_failed(std::string text) {
  return redacted(k_stt_config_send_failed, std::move(text));
}
// `SonioxTransport::send_command` passes "channel closed" when the command queue no longer accepts
// anything.
error::AppError stt_command_failed(std::string text) {
  return redacted(k_stt_command_failed, std::move(text));
}
error::AppError stt_read_failed(std::string text) {
  return redacted(k_stt_read_failed, std::move(text));
}
error::AppError stt_write_failed(std::string text) {
  return redacted(k_stt_write_failed, std::move(text));
}
error::AppError stt_not_connected() {
  return make_error(k_stt_not_connected);
}
// The prefix is what sets this apart from a bad result: a reader error "expected value" becomes
// "Invalid Soniox response: expected value" here and "Invalid Soniox result: expected value" in
// the next factory.
error::AppError soniox_invalid_message(std::string_view reader_error) {
  return make_error(k_soniox_invalid_message,
                    "Invalid Soniox response: " + std::string(reader_error));
}
error::AppError soniox_invalid_result(std::string_view reader_error) {
  return make_error(k_soniox_invalid_result, "Invalid Soniox result: " + std::string(reader_error));
}
// The message is taken by value so that it can be moved out; the code is only a view and is copied
// into the new string below.
error::AppError soniox_provider_error(std::string_view provider_code,
                                      std::optional<std::string> provider_message) {
  // The fallback applies only when there is no message at all; one that is present but empty is
  // kept as it is.
  std::string message = provider_message ? std::move(*provider_message)
                                         : std::string("Soniox realtime request failed");
  error::AppError raised = redacted(k_soniox_provider_error, std::move(message));
  // Replaces the row's code once the error is built, so a provider code of "429" gives
  // "soniox_429". Such codes are made at run time and are not listed in `stt_error_rows`; the row
  // contributes the source, flag and advice.
  raised.code = "soniox_" + std::string(provider_code);
  return raised;
}

error::AppError invalid_sample_rate() {
  return make_error(k_invalid_sample_rate);
}
error::AppError operation_cancelled() {
  return make_error(k_operation_cancelled);
}
// Carries the same code as the next factory, so a caller that must tell the two cases apart has to
// look at the message.
error::AppError sample_rate_changed_after_key_consumed() {
  return make_error(k_sample_rate_changed_after_key_consumed);
}
error::AppError sample_rate_changed_while_connecting() {
  return make_error(k_sample_rate_changed_while_connecting);
}
error::AppError single_use_key_disconnected() {
  return make_error(k_single_use_key_disconnected);
}
// `SttManager::stop` publishes this error as an event and also returns it; by then the session is
// already marked disconnected.
error::AppError stt_close_timeout() {
  return make_error(k_stt_close_timeout);
}
error::AppError stt_connect_teardown_failed() {
  return make_error(k_stt_connect_teardown_failed);
}
error::AppError stt_connect_timeout() {
  return make_error(k_stt_connect_timeout);
}
error::AppError stt_lifecycle_failed() {
  return make_error(k_stt_lifecycle_failed);
}
// The last table row; being built from the row alone, the error carries no detail about why the
// connection was not ready.
error::AppError stt_not_ready() {
  return make_error(k_stt_not_ready);
}

}  // namespace quillora::stt
