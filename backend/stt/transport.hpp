#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"
#include "backend/stt/session_settings.hpp"
#include "backend/stt/soniox_protocol.hpp"
#include "backend/stt/temp_key.hpp"

// The two interfaces through which the speech-to-text manager reaches the provider: a connector
// that opens connections, and the transport of one live connection. The provider's
// implementation is in soniox_transport.hpp; tests of the manager can put their own behind them.
namespace quillora::stt {

// One unit of work for a connection's writer; each becomes exactly one frame.
struct SttCommand {
  struct Audio {
    std::vector<std::uint8_t> bytes;  // mono 16-bit little-endian PCM; one Binary frame
  };
  struct Finalize {};   // Text {"type":"finalize"}
  struct Keepalive {};  // Text {"type":"keepalive"}
  struct Pong {
    std::string payload;  // a copy of the Ping's data
  };
  struct Close {};  // Close frame without code and reason; the writer ends after it

  std::variant<Audio, Finalize, Keepalive, Pong, Close> value;
};

// One item of a connection's event stream.
struct SttTransportEvent {
  struct Result {
    SonioxResult result;
  };
  struct Error {
    error::AppError error;
  };
  // The provider ended the stream: a Close frame or an empty Text frame.
  struct Ended {};

  std::variant<Result, Error, Ended> value;
};

// One live provider connection. Shared between the manager and its tasks; every operation may be
// called from any task at the same time. It never reconnects: once the stream has ended, the
// transport is dead. A caller keeps its share for as long as an operation of its runs.
//
// Lifetime: the connection lives no longer than its owners. When the last share goes without
// `close`, the connection is closed as by `close` (queued commands are dropped), within the close
// limit of the implementation; the connection's own machinery never keeps the transport alive.
class SttTransport {
 public:
  virtual ~SttTransport() = default;

  // Each queues one command, waiting while 32 commands wait already. Success means only that
  // the command was queued; a later write failure arrives as an Error event. Fails with
  // "stt_not_connected" once either side of the connection has ended, and with
  // "stt_command_failed" when the writer ended just now.
  virtual boost::asio::awaitable<boost::system::result<void, error::AppError>> send_audio(
      std::vector<std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<boost::system::result<void, error::AppError>> finalize() = 0;
  virtual boost::asio::awaitable<boost::system::result<void, error::AppError>> keepalive() = 0;
  virtual boost::asio::awaitable<boost::system::result<void, error::AppError>> close() = 0;

  // The next event, in the order the provider's frames arrived. Nothing once the stream has
  // ended (whatever ended it) and every event queued before has been taken. One caller at a
  // time waits; others queue behind it.
  virtual boost::asio::awaitable<std::optional<SttTransportEvent>> next_event() = 0;
};

// Opens provider connections; holds no state of its own and may be shared for the life of the
// application.
class SttConnector {
 public:
  virtual ~SttConnector() = default;

  // Opens the socket with the single-use key, sends the configuration frame built from the
  // settings and `sample_rate`, starts the connection's tasks and queues one keepalive. Sets no
  // overall time limit of its own: the caller races it against its own.
  virtual boost::asio::awaitable<
      boost::system::result<std::shared_ptr<SttTransport>, error::AppError>>
  connect(const TempKey& key, const SessionSettings& settings, std::uint32_t sample_rate) = 0;
};

}  // namespace quillora::stt
