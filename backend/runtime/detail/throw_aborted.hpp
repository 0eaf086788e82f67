#pragma once

namespace quillora::runtime::detail {

// Throws boost::system::system_error(boost::asio::error::operation_aborted): how every waiting
// operation of the kit reports that its coroutine was cancelled. Defined in waiter.cpp.
[[noreturn]] void throw_aborted();

}  // namespace quillora::runtime::detail
