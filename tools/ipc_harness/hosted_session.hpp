#pragma once

#include <memory>

#include "backend/app_shell/app_state.hpp"
#include "backend/app_shell/device_sign_in.hpp"
#include "backend/credentials/memory_store.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"

// The servers behind which the harness runs the program's own device sign-in and usage metering,
// built by the program's own builders: the hosted functions (device sign-in, approved at the
// first poll, and usage), the relay's temporary-key endpoint and the speech provider, as fake
// servers on 127.0.0.1 (plain http and ws). The device credential is kept in memory; the test tone
// stands in for the microphone. Every other part is the program's own, so a page signs in, sees
// the account's time and runs metered sessions as it would against the real services.
//
// Threads: the servers serve on threads of their own. Lifetime: the object must outlive the
// application state whose inputs it filled.
namespace quillora::tools {

class harness_hosted_session {
 public:
  // How many sessions the relay has a temporary key for.
  static constexpr int k_session_keys = 16;

  harness_hosted_session();
  harness_hosted_session(const harness_hosted_session&) = delete;
  harness_hosted_session& operator=(const harness_hosted_session&) = delete;

  // Points the inputs at the servers: the two server URLs in the environment (every other
  // variable as `inputs.env` reads it), the program's device sign-in over the in-memory store and
  // its usage metering, the provider connector, the test tone as microphone and no system audio.
  void fill(app_shell::app_state_inputs& inputs);

  // The auth bridge's look at the stored credential, through the sign-in's store.
  [[nodiscard]] app_shell::stored_credential_active stored_credential() const;
  // The store the device credential is kept in.
  [[nodiscard]] const std::shared_ptr<credentials::memory_store>& store() const { return m_store; }

  [[nodiscard]] quillora::testing::fake_hosted_functions& functions() { return m_functions; }
  [[nodiscard]] const quillora::testing::fake_relay& relay() const { return m_relay; }
  [[nodiscard]] const quillora::testing::fake_provider& provider() const { return m_provider; }

 private:
  quillora::testing::fake_hosted_functions m_functions;
  quillora::testing::fake_relay m_relay;
  quillora::testing::fake_provider m_provider;
  std::shared_ptr<credentials::memory_store> m_store;
  app_shell::device_sign_in_wiring m_sign_in;
};

}  // namespace quillora::tools
