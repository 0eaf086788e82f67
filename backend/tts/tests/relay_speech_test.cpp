// The manager over the relay back end and the real audio-player bridge: a reply the client cannot
// read ends its own line with a clear error, and the next line is still spoken.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include "backend/runtime/spawn.hpp"
#include "backend/tts/audio_player_bridge.hpp"
#include "backend/tts/manager.hpp"
#include "backend/tts/tests/relay_backend_fixture.hpp"
#include "testing/recording_channel.hpp"

namespace quillora::tts {
namespace {

using namespace testing_support;
using boost::asio::awaitable;

// The clips the page was sent, as text.
std::vector<std::string> spoken_texts(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    const auto value = boost::json::parse(message).as_object();
    if (value.at("action").as_string() != "play")
      continue;
    std::string text;
    for (const auto& byte : value.at("bytes").as_array())
      text.push_back(static_cast<char>(byte.as_int64()));
    out.push_back(text);
  }
  return out;
}

class RelaySpeechTest : public RelayBackendFixture {
 protected:
  RelaySpeechTest() {
    std::weak_ptr<AudioPlayerBridge> weak = m_bridge;
    auto executor = m_pool.executor();
    // The page plays every clip at once.
    m_page->answer_with([weak, executor](const std::string& message) {
      const auto value = boost::json::parse(message).as_object();
      if (value.at("action").as_string() != "play")
        return;
      boost::asio::co_spawn(
          executor,
          [weak, id = std::string(value.at("id").as_string())]() -> awaitable<void> {
            if (auto bridge = weak.lock())
              co_await bridge->complete(id, std::nullopt);
          },
          boost::asio::detached);
    });
    quillora::testing::run_awaitable(m_pool.executor(), m_bridge->register_channel(m_page));
    m_manager = TtsManager::create(m_pool.executor(), backend(), m_bridge);
    m_collector = runtime::spawn(m_pool.executor(), collect(m_manager->subscribe(), m_errors));
    quillora::testing::run_awaitable(m_pool.executor(), m_manager->set_enabled(true));
  }
  ~RelaySpeechTest() override {
    quillora::testing::run_awaitable(m_pool.executor(), m_manager->stop());
    quillora::testing::run_awaitable(m_pool.executor(), m_bridge->stop());
    m_collector.abort();
  }

  struct error_log {
    std::mutex mutex;
    std::vector<TtsEvent::Error> errors;
  };

  static awaitable<void> collect(runtime::broadcast<TtsEvent>::receiver rx,
                                 std::shared_ptr<error_log> into) {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) {
        if (item.error().is_closed())
          co_return;
        continue;
      }
      if (const auto* failed = std::get_if<TtsEvent::Error>(&item->value)) {
        const std::lock_guard lock(into->mutex);
        into->errors.push_back(*failed);
      }
    }
  }

  std::vector<TtsEvent::Error> errors() {
    const std::lock_guard lock(m_errors->mutex);
    return m_errors->errors;
  }

  void cue(const std::string& text) {
    quillora::testing::run_awaitable(
        m_pool.executor(), m_manager->enqueue_cue(text, "en", text, TtsOutputRoute::speaker));
  }

  std::shared_ptr<quillora::testing::recording_channel> m_page =
      std::make_shared<quillora::testing::recording_channel>();
  std::shared_ptr<AudioPlayerBridge> m_bridge = std::make_shared<AudioPlayerBridge>(m_clock);
  std::shared_ptr<TtsManager> m_manager;
  std::shared_ptr<error_log> m_errors = std::make_shared<error_log>();
  runtime::join_handle<void> m_collector;
};

TEST_F(RelaySpeechTest, AnUnreadableReplyCostsOnlyItsOwnLine) {
  m_relay->add_script({speech_request_arrived(), ws_step::send_text{R"({"type":"audio_)"}});
  m_relay->add_script({speech_request_arrived(), speech_audio_chunk("b25l"), speech_audio_end()});
  m_relay->add_script({speech_request_arrived(), speech_audio_chunk("dHd"), speech_audio_end()});
  m_relay->add_script({speech_request_arrived(), speech_audio_chunk("dHdv"), speech_audio_end()});
  for (const auto* text : {"a cut frame", "first", "bad base64", "second"})
    cue(text);

  ASSERT_TRUE(quillora::testing::poll_until(
      20s, [&] { return spoken_texts(m_page->messages()).size() == 2 && errors().size() == 2; },
      1ms));
  EXPECT_EQ(spoken_texts(m_page->messages()), (std::vector<std::string>{"one", "two"}));
  const auto failed = errors();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].error.code, "tts_invalid_message");
  EXPECT_EQ(failed[1].error.code, "tts_invalid_audio_chunk");
  for (const auto& f : failed) {
    EXPECT_FALSE(f.playback_failure);
    EXPECT_EQ(f.consecutive_playback_failures, 0u);
    EXPECT_TRUE(f.error.recoverable);
  }
  const auto status = quillora::testing::run_awaitable(m_pool.executor(), m_manager->status());
  EXPECT_TRUE(status.enabled);
  // Each line had a connection of its own, and each request frame carried that line's text.
  ASSERT_TRUE(m_relay->wait_for_end(3, 10s));
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(m_relay->connection(i).header("authorization"), std::string("Bearer ") + k_proof);
  EXPECT_NE(m_relay->connection(1).frames.at(0).payload.find(R"("text":"first")"),
            std::string::npos);
}

}  // namespace
}  // namespace quillora::tts
