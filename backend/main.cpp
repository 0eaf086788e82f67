// Quillora Davadavo: the application's description, the desktop shell built from it, and the run.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "backend/app_context/application_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "backend/app_shell/desktop_pairing.hpp"
#include "backend/app_shell/device_sign_in.hpp"
#include "backend/app_shell/relay_speech.hpp"
#include "backend/app_shell/usage_metering.hpp"
#include "backend/error/redaction.hpp"
#include "shell/application.hpp"

int main() {
  try {
    quillora::app_shell::run_options options;
    options.make_shell = [] {
      return quillora::shell::make_platform_shell(
          quillora::app_context::make_application_description());
    };
    // Device sign-in on the platform's credential store and the real clock; the auth bridge
    // looks at the stored credential through the same store.
    auto sign_in = quillora::app_shell::make_device_sign_in();
    options.inputs.builders.device_auth = std::move(sign_in.build);
    options.stored_credential = std::move(sign_in.stored_credential);
    // Usage metering over that sign-in, on the real clock.
    options.inputs.builders.usage = quillora::app_shell::make_usage_metering();
    // Speech through the relay, on the usage lease's proof; built only where usage is.
    options.inputs.builders.relay_tts = quillora::app_shell::make_relay_speech();
    // Desktop pairing on the same store and clock: the installation key is loaded (or made and
    // stored) while the state is built; nothing is sent before a desktop command.
    options.inputs.builders.desktop_auth = quillora::app_shell::make_desktop_pairing();
    quillora::app_shell::run(std::move(options));
  } catch (const std::exception& e) {
    // The text of whatever threw may quote a secret it was handed.
    std::fprintf(stderr, "%s: %s\n", quillora::app_shell::k_build_failed_text.data(),
                 quillora::error::redact_sensitive_text(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "%s\n", quillora::app_shell::k_build_failed_text.data());
  }
  std::fflush(nullptr);
  std::_Exit(quillora::app_shell::k_build_failed_code);
}
