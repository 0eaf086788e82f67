#include "backend/tts/audio_player_bridge.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/json/writer.hpp"

namespace quillora::tts {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view k_recreate_window = "Recreate the hidden audio window";

constexpr error::error_row k_tts_player_unavailable{"tts_player_unavailable", "tts",
                                                    "The audio playback WebView is not registered",
                                                    true, k_recreate_window};
constexpr error::error_row k_tts_player_send_failed{"tts_player_send_failed", "tts", "", true,
                                                    k_recreate_window};
constexpr error::error_row k_tts_player_closed{"tts_player_closed", "tts",
                                               "The audio playback acknowledgement channel closed",
                                               true, k_recreate_window};
constexpr error::error_row k_tts_playback_timeout{
    "tts_playback_timeout", "tts", "Audio playback did not complete before its timeout", true,
    k_recreate_window};
constexpr error::error_row k_tts_playback_failed{"tts_playback_failed", "tts", "", true,
                                                 "Recreate the audio player and retry"};
constexpr error::error_row k_tts_playback_cancelled{"tts_playback_cancelled", "tts",
                                                    "Audio playback was cancelled", true, ""};

constexpr std::array k_bridge_rows{k_tts_player_unavailable, k_tts_player_send_failed,
                                   k_tts_player_closed,      k_tts_playback_timeout,
                                   k_tts_playback_failed,    k_tts_playback_cancelled};

// A WAV header, and the byte rate of 24 kHz mono 16-bit PCM.
constexpr std::size_t k_wav_header_bytes = 44;
constexpr double k_pcm_bytes_per_second = 48000.0;
// Compressed clips (mp3, or whatever else the relay names) are taken at 16 kbit/s, below any rate
// speech is encoded at, so a clip is never cut short by its own limit: a 10 s line at 64 kbit/s
// (80 KB) gets 45 s instead of the 6.7 s the PCM rate would give it.
constexpr double k_compressed_bytes_per_second = 2000.0;
constexpr double k_least_play_seconds = 0.25;
constexpr auto k_acknowledgement_grace = 5s;

// The text of every byte value in the play message's array: a comma, then its decimal digits.
struct byte_text {
  std::array<char, 4> chars{};
  std::uint8_t length = 0;
};
constexpr std::array<byte_text, 256> make_byte_texts() {
  std::array<byte_text, 256> out{};
  for (unsigned value = 0; value < 256; ++value) {
    auto& text = out[value];
    text.chars[text.length++] = ',';
    if (value >= 100)
      text.chars[text.length++] = static_cast<char>('0' + value / 100);
    if (value >= 10)
      text.chars[text.length++] = static_cast<char>('0' + value / 10 % 10);
    text.chars[text.length++] = static_cast<char>('0' + value % 10);
  }
  return out;
}
constexpr auto k_byte_texts = make_byte_texts();

std::string failure_text(const std::exception& failure) {
  std::string text = failure.what();
  return text.empty() ? std::string("the play message could not be built") : text;
}

}  // namespace

std::string play_message_json(const TtsClip& clip) {
  constexpr std::string_view head = R"({"action":"play","id":)";
  constexpr std::string_view format_key = R"(,"format":)";
  constexpr std::string_view bytes_key = R"(,"bytes":[)";
  std::string out;
  // Room for the escapes of an ordinary id and format; more only grows the string once.
  out.reserve(head.size() + format_key.size() + bytes_key.size() + clip.id.size() +
              clip.format.size() + 8 + clip.bytes.size() * 4 + 2);
  out += head;
  json::append_string(out, clip.id);
  out += format_key;
  json::append_string(out, clip.format);
  out += bytes_key;
  // Every byte's text is written whole, all four characters of it, through one pointer into
  // room sized once for the longest; the string is then cut to what was written. The first byte
  // goes without its comma.
  const std::size_t array_start = out.size();
  out.resize(array_start + clip.bytes.size() * 4 + 2);
  char* at = out.data() + array_start;
  if (!clip.bytes.empty()) {
    const auto& first = k_byte_texts[clip.bytes.front()];
    std::memcpy(at, first.chars.data() + 1, first.chars.size() - 1);
    at += first.length - 1;
    for (std::size_t i = 1; i < clip.bytes.size(); ++i) {
      const auto& text = k_byte_texts[clip.bytes[i]];
      std::memcpy(at, text.chars.data(), text.chars.size());
      at += text.length;
    }
  }
  *at++ = ']';
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

runtime::clock::duration play_time_limit(std::size_t byte_count, std::string_view format) {
  double seconds = 0;
  if (format == "wav") {
    const auto audio_bytes = byte_count > k_wav_header_bytes ? byte_count - k_wav_header_bytes : 0;
    seconds = static_cast<double>(audio_bytes) / k_pcm_bytes_per_second;
  } else {
    seconds = static_cast<double>(byte_count) / k_compressed_bytes_per_second;
  }
  seconds = std::max(seconds, k_least_play_seconds);
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)) +
         k_acknowledgement_grace;
}

std::span<const error::error_row> audio_player_error_rows() noexcept {
  return k_bridge_rows;
}

AudioPlayerBridge::completion_slot& AudioPlayerBridge::completion_slot::operator=(
    completion_slot&& other) noexcept {
  if (this != &other) {
    close();
    m_cell = std::move(other.m_cell);
  }
  return *this;
}

AudioPlayerBridge::completion_slot::~completion_slot() {
  close();
}

void AudioPlayerBridge::completion_slot::complete(tts_result<void> outcome) {
  // A play that no longer waits never reads the cell: the outcome is dropped with it.
  if (auto cell = std::exchange(m_cell, nullptr))
    (void)cell->set(slot_value(std::move(outcome)));
}

void AudioPlayerBridge::completion_slot::close() noexcept {
  if (auto cell = std::exchange(m_cell, nullptr))
    (void)cell->set(slot_value());
}

AudioPlayerBridge::AudioPlayerBridge(std::shared_ptr<runtime::clock> clock)
    : m_clock(std::move(clock)) {}

// The map's slots close their plays' waits as they go.
AudioPlayerBridge::~AudioPlayerBridge() = default;

awaitable<tts_result<void>> AudioPlayerBridge::play(TtsClip clip, still_current current) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<shell::page_channel> channel;
  {
    auto guard = co_await m_channel_lock.lock();
    channel = m_channel;
  }
  if (!channel)
    co_return error::make_error(k_tts_player_unavailable);

  const auto limit = play_time_limit(clip.bytes.size(), clip.format);
  const std::string id = clip.id;
  std::string message;
  try {
    message = play_message_json(clip);
  } catch (const std::exception& failure) {
    co_return error::make_error(k_tts_player_send_failed, failure_text(failure));
  }
  clip = {};  // the message holds the one copy the page needs

  auto cell = std::make_shared<slot_cell>();
  std::optional<std::string> send_failure;
  {
    auto guard = co_await m_pending_lock.lock();
    // The request's last look at the stops, in the step that sends: a stop takes this lock
    // after it raised the generation, so either the play message goes out before the stop's
    // (the page then drops it) or it does not go out at all.
    if (!current || !current())
      co_return error::make_error(k_tts_playback_cancelled);
    // A slot already there under this id is discarded, which closes its play's wait.
    m_pending.insert_or_assign(id, completion_slot(cell));
    try {
      if (auto sent = channel->send(std::move(message)); !sent)
        send_failure = sent.error().message;
    } catch (const std::exception& failure) {
      send_failure = failure_text(failure);
    }
    if (send_failure) {
      if (auto found = m_pending.find(id); found != m_pending.end() && found->second.feeds(cell)) {
        found->second.release();
        m_pending.erase(found);
      }
    }
  }
  if (send_failure)
    co_return error::make_error(k_tts_player_send_failed, std::move(*send_failure));

  const auto deadline = m_clock->steady_now() + limit;
  auto first = co_await (cell->wait() || m_clock->sleep_until(deadline));
  if (first.index() == 0) {
    auto outcome = std::get<0>(std::move(first));
    if (!outcome)
      co_return error::make_error(k_tts_player_closed);
    co_return std::move(*outcome);
  }
  co_await forget(id, cell);
  // An outcome that came with the deadline wins over it.
  if (const auto* outcome = cell->get()) {
    if (!*outcome)
      co_return error::make_error(k_tts_player_closed);
    co_return **outcome;
  }
  co_return error::make_error(k_tts_playback_timeout);
}

awaitable<void> AudioPlayerBridge::forget(const std::string& id,
                                          const std::shared_ptr<slot_cell>& cell) {
  std::optional<completion_slot> taken;
  {
    auto guard = co_await m_pending_lock.lock();
    if (auto found = m_pending.find(id); found != m_pending.end() && found->second.feeds(cell)) {
      taken.emplace(std::move(found->second));
      m_pending.erase(found);
    }
  }
  if (taken)
    taken->release();
}

awaitable<void> AudioPlayerBridge::stop() {
  {
    auto guard = co_await m_channel_lock.lock();
    if (m_channel) {
      try {
        (void)m_channel->send(std::string(k_stop_message_json));
      } catch (const std::exception&) {
        // A stop never fails: the waits below are cancelled all the same.
      }
    }
  }
  std::unordered_map<std::string, completion_slot> taken;
  {
    auto guard = co_await m_pending_lock.lock();
    taken.swap(m_pending);
  }
  for (auto& entry : taken)
    entry.second.complete(error::make_error(k_tts_playback_cancelled));
}

awaitable<void> AudioPlayerBridge::register_channel(std::shared_ptr<shell::page_channel> channel) {
  std::shared_ptr<shell::page_channel> previous;
  {
    auto guard = co_await m_channel_lock.lock();
    previous = std::exchange(m_channel, std::move(channel));
  }
  // The handle registered before is let go here, outside the lock.
}

awaitable<void> AudioPlayerBridge::complete(std::string id, std::optional<std::string> error) {
  std::optional<completion_slot> taken;
  {
    auto guard = co_await m_pending_lock.lock();
    if (auto found = m_pending.find(id); found != m_pending.end()) {
      taken.emplace(std::move(found->second));
      m_pending.erase(found);
    }
  }
  if (!taken)
    co_return;
  if (error)
    taken->complete(error::make_error(k_tts_playback_failed, std::move(*error)));
  else
    taken->complete(tts_result<void>());
}

awaitable<std::size_t> AudioPlayerBridge::pending_count() {
  auto guard = co_await m_pending_lock.lock();
  co_return m_pending.size();
}

}  // namespace quillora::tts
