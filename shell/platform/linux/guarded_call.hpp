#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "backend/error/diagnostic_log.hpp"

namespace quillora::shell::gtk {

// Runs a handler of the back end at its root, as the shell interface promises: a throw is
// written to the diagnostic stream and dropped. False when it threw.
template <class F>
bool run_guarded(std::string_view what, F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& error) {
    error::write_program_log("shell", std::string(what) + " threw: " + error.what());
  } catch (...) {
    error::write_program_log("shell", std::string(what) + " threw");
  }
  return false;
}

}  // namespace quillora::shell::gtk
