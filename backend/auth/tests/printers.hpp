#pragma once

// How the desktop auth values print in the suites' failure messages: the error's code and status,
// and the snapshot's status with a failure's code (never a pairing's codes or a session's data).

#include <ostream>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/auth/desktop_auth_snapshot.hpp"

namespace quillora::auth {

inline std::ostream& operator<<(std::ostream& os, const DesktopAuthError& error) {
  os << error.code;
  if (error.status)
    os << " (" << *error.status << ")";
  return os;
}

inline std::ostream& operator<<(std::ostream& os, const DesktopAuthSnapshot& snapshot) {
  os << status_text(snapshot);
  if (const auto* failure = std::get_if<DesktopAuthFailure>(&snapshot.value))
    os << " " << failure->code;
  return os;
}

}  // namespace quillora::auth
