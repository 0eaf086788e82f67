#include <stdexcept>
#include <string>

#include "backend/auth/desktop_auth_error.hpp"

namespace quillora::auth {

void throw_exception_from_error(const DesktopAuthError& error, const boost::source_location&) {
  throw std::runtime_error("desktop auth error: " + std::string(error.code));
}

}  // namespace quillora::auth
