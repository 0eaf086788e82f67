#pragma once

// The relay back end's fixture: a scripted speech socket (the fake provider on 127.0.0.1, ws, or
// wss with a certificate made at test time) standing in for the relay's "/ws/tts", a manual clock
// for the ten seconds and the close's second, and helpers that start a synthesis and describe its
// outcome. Every proof holds the text "pRoOf", which the suite's secret scan looks for in all it
// writes.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/manual_clock.hpp"
#include "backend/tts/relay_backend.hpp"
#include "backend/tts/wav.hpp"
#include "testing/fake_provider.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/relay_speech_replies.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::tts::testing_support {

using namespace std::chrono_literals;
namespace ws_step = quillora::testing::ws_step;
using quillora::testing::ws_frame_kind;
using quillora::testing::ws_script_step;

inline constexpr const char* k_proof = "pRoOf-9c1e-relay";

using quillora::testing::speech_audio_chunk;
using quillora::testing::speech_audio_end;
using quillora::testing::speech_audio_start;
using quillora::testing::speech_reply;
using quillora::testing::speech_reply_for;
using quillora::testing::speech_request_arrived;

// "<format>:<bytes as text>", "wav:<size>:<data after the header as text>", or
// "error:<code>:<message>".
inline std::string describe(const tts_result<TtsClip>& outcome) {
  if (!outcome)
    return "error:" + outcome.error().code + ":" + outcome.error().message;
  const auto& bytes = outcome->bytes;
  if (outcome->format == "wav" && bytes.size() >= k_wav_header_size) {
    return "wav:" + std::to_string(bytes.size()) + ":" +
           std::string(bytes.begin() + k_wav_header_size, bytes.end());
  }
  return outcome->format + ":" + std::string(bytes.begin(), bytes.end());
}

class RelayBackendFixture : public ::testing::Test {
 protected:
  RelayBackendFixture() { m_relay.emplace(); }
  ~RelayBackendFixture() override {
    // The back ends first: each holds a share of the clock its syntheses sleep on.
    m_backends.clear();
    m_relay.reset();
  }

  // A back end over `relay_url` (the fake relay's origin when empty), whose proof source answers
  // `proof`, or fails with `proof_failure` when set.
  std::shared_ptr<RelayTtsBackend> backend(std::string relay_url = {},
                                           std::optional<std::string> proof = k_proof,
                                           std::optional<error::AppError> proof_failure = {}) {
    if (relay_url.empty())
      relay_url = m_relay->url("/");
    relay_tts_options options;
    options.clock = m_clock;
    options.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    tts_proof_source source =
        [proof,
         proof_failure]() -> boost::system::result<credentials::secret_string, error::AppError> {
      if (proof_failure)
        return *proof_failure;
      return credentials::secret_string(proof.value_or(""));
    };
    auto made = RelayTtsBackend::create(relay_url, std::move(source), std::move(options));
    EXPECT_TRUE(made) << made.error().message;
    m_backends.push_back(*made);
    return *made;
  }

  // Starts one synthesis on the pool.
  std::future<tts_result<TtsClip>> start(const std::shared_ptr<RelayTtsBackend>& backend,
                                         TtsRequest request = default_request()) {
    auto body = [](std::shared_ptr<RelayTtsBackend> backend,
                   TtsRequest request) -> boost::asio::awaitable<tts_result<TtsClip>> {
      co_return co_await backend->synthesize(request);
    };
    return quillora::testing::start_awaitable(m_pool.executor(), body(backend, std::move(request)));
  }

  // Waits (real time, bounded) for the outcome.
  static tts_result<TtsClip> outcome(std::future<tts_result<TtsClip>>& synthesis) {
    if (synthesis.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the synthesis did not end";
      return error::AppError::create("still_running", "tts", "the synthesis did not end", true);
    }
    return synthesis.get();
  }

  std::string synthesize(const std::shared_ptr<RelayTtsBackend>& backend,
                         TtsRequest request = default_request()) {
    auto synthesis = start(backend, std::move(request));
    return describe(outcome(synthesis));
  }

  // True while the synthesis has not ended, after a short real-time look.
  static bool still_running(std::future<tts_result<TtsClip>>& synthesis) {
    return synthesis.wait_for(50ms) == std::future_status::timeout;
  }

  // Waits until some task sleeps on the manual clock until `at`.
  bool wait_for_sleeper_until(runtime::clock::steady_time at) {
    return quillora::testing::poll_until(
        10s, [&] { return m_clock->next_deadline() == at; }, 1ms);
  }

  void cancel(const std::shared_ptr<RelayTtsBackend>& backend) {
    quillora::testing::run_awaitable(m_pool.executor(), backend->cancel());
  }

  static TtsRequest default_request() {
    return TtsRequest{"tts_00000000-0000-4000-8000-000000000001", "Hello there", "en",
                      TtsOutputRoute::speaker};
  }

  quillora::testing::io_thread_pool m_pool{4};
  std::shared_ptr<runtime::manual_clock> m_clock = std::make_shared<runtime::manual_clock>();
  std::optional<quillora::testing::fake_provider> m_relay;

 private:
  std::vector<std::shared_ptr<RelayTtsBackend>> m_backends;
};

}  // namespace quillora::tts::testing_support
