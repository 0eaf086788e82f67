#include "backend/device_auth/device_session.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace quillora::device_auth {

void throw_exception_from_error(const EdgeError& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error("device sign-in error: " + error.code), location);
}

}  // namespace quillora::device_auth
