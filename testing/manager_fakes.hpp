#pragma once

// Test doubles of the provider connection for the manager's suites: a transport whose event
// stream, close and finalize the test scripts, and a connector whose attempts wait until the test
// resolves them. Everything is thread-safe: the test thread scripts while the manager's tasks run
// on the pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/runtime/notify.hpp"
#include "backend/runtime/once_cell.hpp"
#include "backend/stt/transport.hpp"

namespace quillora::stt::testing_support {

using connect_result = boost::system::result<std::shared_ptr<SttTransport>, error::AppError>;

class fake_transport final : public SttTransport {
 public:
  enum class close_mode {
    answered,  // the close succeeds and the stream ends after the events queued before it
    never,     // the close never completes (the provider never takes it)
    fails,     // the close fails with `close_error`
    throws,    // the close waits for `release_close()`, then throws (a fault, as out of memory)
  };

  // Test side.
  void push(SttTransportEvent event);
  void push_result(SonioxResult result);
  // The stream ends after the events queued so far: Ended first when `with_marker`, else the
  // reader's plain end (next_event returns nothing).
  void end_stream(bool with_marker);
  void set_close_mode(close_mode mode, error::AppError close_error = {});
  void fail_finalize(error::AppError error);
  // Lets a close in mode `throws` throw, before or after it began.
  void release_close();
  // Called on the transport's caller with "finalize", "close" or "audio" as each is received.
  void on_command(std::function<void(std::string_view)> observer);

  // Nothing queued, the stream not ended, and a next_event waits: the reader has handled
  // everything pushed.
  [[nodiscard]] bool idle() const;
  [[nodiscard]] std::size_t finalize_count() const;
  [[nodiscard]] std::size_t close_count() const;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> audio() const;

  // SttTransport.
  boost::asio::awaitable<boost::system::result<void, error::AppError>> send_audio(
      std::vector<std::uint8_t> bytes) override;
  boost::asio::awaitable<boost::system::result<void, error::AppError>> finalize() override;
  boost::asio::awaitable<boost::system::result<void, error::AppError>> keepalive() override;
  boost::asio::awaitable<boost::system::result<void, error::AppError>> close() override;
  boost::asio::awaitable<std::optional<SttTransportEvent>> next_event() override;

 private:
  void notify_observer(std::string_view command);

  mutable std::mutex m_mutex;
  std::deque<SttTransportEvent> m_events;            // guarded by m_mutex
  bool m_ended = false;                              // guarded by m_mutex
  bool m_waiting = false;                            // guarded by m_mutex
  close_mode m_close_mode = close_mode::answered;    // guarded by m_mutex
  error::AppError m_close_error;                     // guarded by m_mutex
  std::optional<error::AppError> m_finalize_error;   // guarded by m_mutex
  std::function<void(std::string_view)> m_observer;  // guarded by m_mutex
  std::size_t m_finalizes = 0;                       // guarded by m_mutex
  std::size_t m_closes = 0;                          // guarded by m_mutex
  std::vector<std::vector<std::uint8_t>> m_audio;    // guarded by m_mutex
  runtime::notify m_changed;
  runtime::notify m_never;
  runtime::once_cell<bool> m_close_released;
};

// Each connect() is one attempt, numbered from 0, that waits until the test resolves it.
class fake_connector final : public SttConnector {
 public:
  struct attempt_record {
    std::string key;
    SessionSettings settings;
    std::uint32_t sample_rate = 0;
  };

  // Resolves attempt `index`, before or after it began.
  void resolve(std::size_t index, connect_result outcome);
  // Attempt `index` ignores the cancellation of its task: it waits for its resolution whatever
  // happens. Set before the attempt begins.
  void ignore_cancellation(std::size_t index);

  [[nodiscard]] std::size_t attempt_count() const;
  [[nodiscard]] bool wait_for_attempts(std::size_t count, std::chrono::milliseconds limit) const;
  [[nodiscard]] attempt_record attempt(std::size_t index) const;
  // Attempt `index` has returned or was cancelled.
  [[nodiscard]] bool attempt_ended(std::size_t index) const;
  [[nodiscard]] bool attempt_cancelled(std::size_t index) const;

  boost::asio::awaitable<connect_result> connect(const TempKey& key,
                                                 const SessionSettings& settings,
                                                 std::uint32_t sample_rate) override;

 private:
  struct attempt_state {
    runtime::once_cell<connect_result> gate;
    bool ignores_cancellation = false;  // guarded by fake_connector::m_mutex
    bool began = false;                 // guarded by fake_connector::m_mutex
    bool ended = false;                 // guarded by fake_connector::m_mutex
    bool cancelled = false;             // guarded by fake_connector::m_mutex
    attempt_record record;              // guarded by fake_connector::m_mutex
  };

  std::shared_ptr<attempt_state> slot_locked(std::size_t index);

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<attempt_state>> m_attempts;  // guarded by m_mutex
  std::size_t m_begun = 0;                                 // guarded by m_mutex
};

// A TempKey that no rule checks again.
[[nodiscard]] TempKey test_key(std::string text);

}  // namespace quillora::stt::testing_support
