/*
 * Keeps the fixed parts of each audio error in one constant row and builds errors from those rows.
 * A factory passes its row to `make_error`, adding the caller's text where the row's message is
 * empty. The same rows are gathered into one array for callers that inspect the whole table, so a
 * new error needs a row, a factory and an entry in that array.
 */
#include "backend/audio/audio_errors.hpp"

#include <array>
#include <utility>

namespace quillora::audio {

namespace {

using error::error_row;
using error::make_error;

// The third field is the message. It is empty here because the factory supplies the text of the
// actual failure.
constexpr error_row k_microphone_capture_failed{"microphone_capture_failed", "audio", "", true,
                                                "Check microphone permission and restart capture"};
// The action is the shared constant from the header, so changing its wording also changes the
// other errors that use it.
constexpr error_row k_microphone_start_failed{"microphone_start_failed", "audio", "", true,
                                              k_microphone_devices_action};

constexpr error_row k_list_system_sources_failed{"list_system_sources_failed", "system_audio", "",
                                                 true, k_system_audio_permissions_action};
// This message is fixed, so the factory takes no text. The same holds for the not-running and
// source-filter rows.
constexpr error_row k_system_audio_already_running{"system_audio_already_running", "system_audio",
                                                   "System audio capture is already running", true,
                                                   "Stop the active system capture first"};
constexpr error_row k_system_audio_capture_failed{
    "system_audio_capture_failed", "system_audio", "", true,
    "Check permissions and restart system audio capture"};
// Differs from the capture failure in what fills the message: the reason the stream stopped rather
// than a lower error's text.
constexpr error_row k_system_audio_ended{"system_audio_ended", "system_audio", "", true,
                                         "Restart system audio capture"};
constexpr error_row k_system_audio_not_running{"system_audio_not_running", "system_audio",
                                               "System audio capture is not running", true,
                                               "Start system audio capture first"};
constexpr error_row k_system_audio_start_failed{"system_audio_start_failed", "system_audio", "",
                                                true, k_system_audio_permissions_action};
constexpr error_row k_system_audio_stop_failed{"system_audio_stop_failed", "system_audio", "", true,
                                               k_system_audio_permissions_action};
// Like the other fixed-message rows, this one describes a refused request, not a failure reported
// from below.
constexpr error_row k_unsupported_source_filter{
    "unsupported_source_filter", "system_audio",
    "Windows currently captures the default output device only", true,
    "Choose Default system audio"};

// The array holds copies and its size is deduced from the list. A row left out would still work
// through its factory but would be missing from `audio_error_rows()`, and so from checks over the
// table.
constexpr std::array k_rows{
    k_microphone_capture_failed,    k_microphone_start_failed,     k_list_system_sources_failed,
    k_system_audio_already_running, k_system_audio_capture_failed, k_system_audio_ended,
    k_system_audio_not_running,     k_system_audio_start_failed,   k_system_audio_stop_failed,
    k_unsupported_source_filter,
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const error::error_row> audio_error_rows() noexcept {
  return k_rows;
}

// Text is taken by value and moved on, so a caller passing a temporary pays for no copy here. The
// other factories with a parameter do the same.
error::AppError microphone_capture_failed(std::string text) {
  return make_error(k_microphone_capture_failed, std::move(text));
}
error::AppError microphone_start_failed(std::string text) {
  return make_error(k_microphone_start_failed, std::move(text));
}
error::AppError list_system_sources_failed(std::string text) {
  return make_error(k_list_system_sources_failed, std::move(text));
}
// No text parameter: the row already holds the complete message.
error::AppError system_audio_already_running() {
  return make_error(k_system_audio_already_running);
}
error::AppError system_audio_capture_failed(std::string text) {
  return make_error(k_system_audio_capture_failed, std::move(text));
}
// The stop reason takes the place of the row's empty message.
error::AppError system_audio_ended(std::string stop_reason) {
  return make_error(k_system_audio_ended, std::move(stop_reason));
}
error::AppError system_audio_not_running() {
  return make_error(k_system_audio_not_running);
}
error::AppError system_audio_start_failed(std::string text) {
  return make_error(k_system_audio_start_failed, std::move(text));
}
error::AppError system_audio_stop_failed(std::string text) {
  return make_error(k_system_audio_stop_failed, std::move(text));
}
error::AppError unsupported_source_filter() {
  return make_error(k_unsupported_source_filter);
}

}  // namespace quillora::audio
