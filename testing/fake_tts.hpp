#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/tts/manager.hpp"

namespace quillora::testing {

// A text-to-speech service that records what it is asked and publishes what the test sends:
// every enqueued cue, every switch and stop, and a status the test sets. Nothing is spoken and
// no event is sent on its own. Thread-safe.
class fake_tts final : public tts::tts_service {
 public:
  struct cue {
    std::string text;
    std::string lang;
    std::optional<std::string> key;
    tts::TtsOutputRoute route = tts::TtsOutputRoute::speaker;

    friend bool operator==(const cue&, const cue&) = default;
  };

  // Sends `event` to every receiver.
  void publish(const tts::TtsEvent& event);
  void set_status(tts::TtsStatus status);

  [[nodiscard]] std::vector<cue> cues() const;
  // The arguments of set_enabled, in call order.
  [[nodiscard]] std::vector<bool> switches() const;
  [[nodiscard]] std::size_t stops() const;

  [[nodiscard]] runtime::broadcast<tts::TtsEvent>::receiver subscribe() const override;
  boost::asio::awaitable<void> enqueue_cue(std::string text, std::string lang,
                                           std::optional<std::string> key,
                                           tts::TtsOutputRoute route) override;
  boost::asio::awaitable<void> set_enabled(bool enabled) override;
  boost::asio::awaitable<void> stop() override;
  [[nodiscard]] boost::asio::awaitable<tts::TtsStatus> status() override;

 private:
  mutable std::mutex m_mutex;
  runtime::broadcast<tts::TtsEvent>::sender m_events =
      runtime::broadcast<tts::TtsEvent>::create(tts::k_tts_broadcast_capacity).first;
  std::vector<cue> m_cues;       // guarded by m_mutex
  std::vector<bool> m_switches;  // guarded by m_mutex
  std::size_t m_stops = 0;       // guarded by m_mutex
  tts::TtsStatus m_status;       // guarded by m_mutex
};

}  // namespace quillora::testing
