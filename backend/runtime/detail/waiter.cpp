/*
 * Keeps the cancellation throw out of line, so throw_aborted.hpp needs no Asio include.
 */
#include "backend/runtime/detail/waiter.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quillora::runtime::detail {

void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace quillora::runtime::detail
