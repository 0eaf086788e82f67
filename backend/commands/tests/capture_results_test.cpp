/*
 * Pins the exact JSON text of the capture status and the system audio permission, both as to_json
 * returns it and as the append functions add it to a string the caller already holds.
 */
#include "backend/commands/capture_results.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::commands {
namespace {

using system_audio::PermissionStatus;

TEST(CaptureResultsTest, FormsKeepTheirKeysInDeclaredOrder) {
  struct form_case {
    const char* name;
    std::string json;
    const char* expected;
  };
  // The comparison is on raw text, so a swapped key or an added space fails. An unknown permission
  // keeps its own status but counts as not granted, just like denied.
  const std::vector<form_case> cases{
      {"capturing", to_json(CaptureStatus::capturing()), R"({"status":"capturing"})"},
      {"idle", to_json(CaptureStatus::idle()), R"({"status":"idle"})"},
      {"granted", to_json(SystemAudioPermission::from(PermissionStatus::granted)),
       R"({"status":"granted","granted":true})"},
      {"denied", to_json(SystemAudioPermission::from(PermissionStatus::denied)),
       R"({"status":"denied","granted":false})"},
      {"unknown", to_json(SystemAudioPermission::from(PermissionStatus::unknown)),
       R"({"status":"unknown","granted":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.expected);
  }
}

TEST(CaptureResultsTest, AppendingAddsToTheTextAlreadyThere) {
  std::string out = "[";
  // Brackets and comma come from the caller; an append call must neither clear the string nor add
  // separators.
  append_capture_status(out, CaptureStatus::idle());
  out += ',';
  append_system_audio_permission(out, SystemAudioPermission::from(PermissionStatus::denied));
  out += ']';
  EXPECT_EQ(out, R"([{"status":"idle"},{"status":"denied","granted":false}])");
}

}  // namespace
}  // namespace quillora::commands
