#pragma once

// Error values of the async kit. Cancellation is not among them: a waiting operation whose
// coroutine is cancelled throws boost::system::system_error(boost::asio::error::operation_aborted),
// as Asio's own operations do, so that the task unwinds.

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace quillora::runtime {

enum class errc {
  closed = 1,  // the other side of a channel is gone or closed it
  full,        // a bounded channel has no room (try_send only)
};

const boost::system::error_category& runtime_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), runtime_category()};
}

}  // namespace quillora::runtime

template <>
struct boost::system::is_error_code_enum<quillora::runtime::errc> : std::true_type {};
