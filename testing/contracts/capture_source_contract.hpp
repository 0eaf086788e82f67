#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "audio-engine/capture_source.hpp"

// The behaviour every capture source must share, as audio-engine/capture_source.hpp states it
// (capture_source_contract.cpp), run against each source: the synthetic tone and the microphone
// on PulseAudio today, the Windows microphone later.
namespace quillora::testing {

struct capture_source_under_test {
  std::string name;
  // Sets up what the source needs for one test (a private sound server, say) and keeps it while
  // the returned holder lives; `with_device` false leaves the source's device missing. Null when
  // the source needs nothing.
  std::function<std::shared_ptr<void>(bool with_device)> environment;
  std::function<std::unique_ptr<audio_engine::CaptureSource>()> make;
  // Whether the source captures from a device, which can then be missing.
  bool has_device = true;
  // How long after `stop` has returned the source may still report running and deliver: zero
  // for a source whose stop waits for its capture to end.
  std::chrono::milliseconds settle{0};

  friend void PrintTo(const capture_source_under_test& s, std::ostream* os) { *os << s.name; }
};

class CaptureSourceContract : public ::testing::TestWithParam<capture_source_under_test> {
 protected:
  // Sets up the environment (with or without the device), then makes the source under test.
  void make_source(bool with_device = true);

  std::shared_ptr<void> m_environment;
  std::unique_ptr<audio_engine::CaptureSource> m_source;
};

}  // namespace quillora::testing
