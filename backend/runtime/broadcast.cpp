/*
 * Turns a failed receive into an exception: boost::system::result's value() finds this function by
 * argument-dependent lookup, so it must stay in broadcast_error's namespace; loc carries the
 * caller's position along.
 */
#include "backend/runtime/broadcast.hpp"

#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "backend/runtime/errors.hpp"

namespace quillora::runtime {

void throw_exception_from_error(const broadcast_error& e, const boost::source_location& loc) {
  if (e.is_closed()) {
    boost::throw_exception(boost::system::system_error(make_error_code(errc::closed)), loc);
  }
  boost::throw_exception(
      std::runtime_error("broadcast receiver lagged by " + std::to_string(e.skipped()) + " items"),
      loc);
}

}  // namespace quillora::runtime
