// Quillora Davadavo: the application's description, the desktop shell built from it, and the run.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "backend/app_context/application_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "shell/application.hpp"

int main() {
  try {
    quillora::app_shell::run_options options;
    options.make_shell = [] {
      return quillora::shell::make_platform_shell(
          quillora::app_context::make_application_description());
    };
    // This build has no device credential store, and with it no device sign-in: the auth
    // bridge, the only reader of this check, never starts.
    options.stored_credential = [] {
      return false;
    };
    quillora::app_shell::run(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", quillora::app_shell::k_build_failed_text.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s\n", quillora::app_shell::k_build_failed_text.data());
  }
  std::fflush(nullptr);
  std::_Exit(quillora::app_shell::k_build_failed_code);
}
