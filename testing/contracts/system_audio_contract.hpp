#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "system-audio/system_audio_backend.hpp"

// The behaviour every system-audio back end must share, as system-audio/system_audio_backend.hpp
// states it (system_audio_contract.cpp), run against each back end: the PulseAudio monitor today,
// WASAPI loopback later. Its own contract rather than the capture-source one: system audio is
// started with a filter and a format, and ends every capture with a last event (Stopped or Error).
namespace quillora::testing {

struct system_audio_under_test {
  std::string name;
  // Sets up what the back end needs for one test (a private sound server, say) and keeps it
  // while the returned holder lives; `with_device` false leaves the output device missing. Null
  // when it needs nothing.
  std::function<std::shared_ptr<void>(bool with_device)> environment;
  std::function<std::unique_ptr<system_audio::SystemAudioBackend>()> make;
  // A start request this back end refuses (a filter or format it cannot serve); none when it
  // refuses none.
  struct request {
    system_audio::SystemAudioFilter filter;
    system_audio::AudioFormat format;
  };
  std::optional<request> refused;

  friend void PrintTo(const system_audio_under_test& s, std::ostream* os) { *os << s.name; }
};

class SystemAudioContract : public ::testing::TestWithParam<system_audio_under_test> {
 protected:
  // Sets up the environment (with or without the device), then makes the back end under test.
  void make_backend(bool with_device = true);

  std::shared_ptr<void> m_environment;
  std::unique_ptr<system_audio::SystemAudioBackend> m_backend;
};

}  // namespace quillora::testing
