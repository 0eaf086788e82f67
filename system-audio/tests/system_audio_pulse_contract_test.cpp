// The PulseAudio monitor back end on a private server under the system-audio contract: it
// captures the monitor of the default sink "spk"; without the device, no server answers.
#include <memory>
#include <stdexcept>

#include "system-audio/loopback_capture.hpp"
#include "testing/contracts/system_audio_contract.hpp"
#include "testing/pulse_daemon.hpp"

namespace quillora::system_audio {
namespace {

using testing::pulse_daemon;
using testing::system_audio_under_test;
using testing::SystemAudioContract;

system_audio_under_test pulse_monitor() {
  system_audio_under_test backend;
  backend.name = "PulseMonitor";
  backend.environment = [](bool with_device) -> std::shared_ptr<void> {
    auto server = std::make_shared<pulse_daemon>();
    if (with_device && !server->start()) {
      throw std::runtime_error("the private sound server did not start");
    }
    return server;
  };
  backend.make = [] {
    return make_platform_system_audio();
  };
  // It captures the whole output only.
  backend.refused =
      system_audio_under_test::request{ApplicationsFilter{{"player"}}, AudioFormat{16000, 1, 16}};
  return backend;
}

INSTANTIATE_TEST_SUITE_P(Pulse, SystemAudioContract, ::testing::Values(pulse_monitor()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::system_audio
