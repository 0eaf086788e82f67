/*
 * Turns a deadline_exceeded into a thrown system_error that carries errc::timed_out and the given
 * location, but not the limit.
 */
#include "backend/runtime/deadline.hpp"

#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace quillora::runtime {

void throw_exception_from_error(const deadline_exceeded&, const boost::source_location& loc) {
  boost::throw_exception(
      boost::system::system_error(make_error_code(boost::system::errc::timed_out)), loc);
}

}  // namespace quillora::runtime
