#pragma once

#include <cstddef>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "backend/net/websocket_connection.hpp"
#include "backend/net/websocket_impl.hpp"

// Internal to the network layer: the parts of the WebSocket connection that do not depend on
// the stream type.
namespace quillora::net::detail {

// Refuses what RFC 6455 does not allow to be sent: Ping/Pong data over 125 bytes, a close code
// that may not be sent (1004 to 1006, 1015, below 1000, 1016 to 2999, 5000 and up), a close
// reason without a code or over 123 bytes.
[[nodiscard]] boost::system::result<void, net_error> check_outgoing_frame(
    const websocket_outgoing& frame);

// The error of a failed upgrade (not for cancellation, which the caller tells first).
[[nodiscard]] net_error handshake_failure(boost::system::error_code ec, unsigned status,
                                          const std::string& host);

[[nodiscard]] websocket_event error_event(net_error error);

// Sets a flag for as long as it lives and clears it on every way out of the scope: a return, an
// exception, or a coroutine frame destroyed while it was suspended.
class scoped_flag {
 public:
  explicit scoped_flag(bool& flag) noexcept : m_flag(flag) { m_flag = true; }
  ~scoped_flag() { m_flag = false; }
  scoped_flag(const scoped_flag&) = delete;
  scoped_flag& operator=(const scoped_flag&) = delete;

 private:
  bool& m_flag;
};

// Follows the answer to an upgrade request as its bytes arrive, in pieces of any size, until the
// end of its head ("\r\n\r\n"), and reads the status from its status line. It keeps at most
// 16 KiB of the head: a longer head is left to Beast, which refuses heads over 8 KiB itself.
class upgrade_answer_watch {
 public:
  enum class verdict {
    more,     // the head is not complete yet
    done,     // the head is complete with status 101, or is not for this watch to judge
    refused,  // the head is complete with another status: see status()
  };

  verdict take(const char* data, std::size_t size);
  [[nodiscard]] unsigned status() const noexcept { return m_status; }

 private:
  std::string m_head;
  unsigned m_status = 0;
};

}  // namespace quillora::net::detail
