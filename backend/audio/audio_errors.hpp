#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"

// The errors of audio capture: the microphone and the synthetic tone (source "audio") and system
// audio (source "system_audio"). Each factory builds its error from one row of
// `audio_error_rows()`; `text` is the text of the lower capture error. Pure and thread-safe.
namespace quillora::audio {

// The suggested actions of the microphone's and the system audio's start, stop and list errors,
// also used by the mappings in controller.hpp whose code the caller names.
inline constexpr std::string_view k_microphone_devices_action =
    "Check microphone permission and audio devices";
inline constexpr std::string_view k_system_audio_permissions_action =
    "Check system audio permissions and try again";

// Every row of the table, for the check across all modules' tables.
[[nodiscard]] std::span<const error::error_row> audio_error_rows() noexcept;

error::AppError microphone_capture_failed(std::string text);
error::AppError microphone_start_failed(std::string text);

error::AppError list_system_sources_failed(std::string text);
error::AppError system_audio_already_running();
error::AppError system_audio_capture_failed(std::string text);
error::AppError system_audio_ended(std::string stop_reason);
error::AppError system_audio_not_running();
error::AppError system_audio_start_failed(std::string text);
error::AppError system_audio_stop_failed(std::string text);
error::AppError unsupported_source_filter();

}  // namespace quillora::audio
