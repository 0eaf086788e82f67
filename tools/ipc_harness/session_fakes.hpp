#pragma once

#include <memory>

#include "backend/app_shell/app_state.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"

// The stand-ins behind which the harness's application state can run whole sessions without any
// server or sound device: a signed-in device sign-in, a usage service that prepares a fresh lease
// for every start, the relay's temporary-key endpoint and the speech provider as local fake
// servers (plain http and ws on 127.0.0.1), and the test tone in place of the microphone. Every
// other part of the session chain (coordinator, runtime, speech-to-text manager and connection,
// audio controller, router and feed) is the program's own.
//
// Threads: the two servers serve on threads of their own; the usage service is thread-safe.
// Lifetime: the object must outlive the application state whose inputs it filled.
namespace quillora::tools {

class harness_session_fakes {
 public:
  harness_session_fakes();
  ~harness_session_fakes();
  harness_session_fakes(const harness_session_fakes&) = delete;
  harness_session_fakes& operator=(const harness_session_fakes&) = delete;

  // Points the inputs at the stand-ins: the two server URLs in the environment (every other
  // variable as `inputs.env` reads it), the device sign-in and usage builders, the provider
  // connector, the test tone as microphone and no system audio.
  void fill(app_shell::app_state_inputs& inputs);

  // The device sign-in, signed in from the start; a test may change what it shows.
  [[nodiscard]] quillora::testing::fake_device_session& device() { return *m_device; }
  [[nodiscard]] const quillora::testing::fake_provider& provider() const { return m_provider; }
  [[nodiscard]] const quillora::testing::fake_relay& relay() const { return m_relay; }

 private:
  class renewing_usage;

  quillora::testing::fake_relay m_relay;
  quillora::testing::fake_provider m_provider;
  std::shared_ptr<quillora::testing::fake_device_session> m_device;
  std::shared_ptr<renewing_usage> m_usage;
};

}  // namespace quillora::tools
