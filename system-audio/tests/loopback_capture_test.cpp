/*
 * Drives LoopbackSystemAudio through a scripted endpoint and checks what the callback receives,
 * which endpoint calls are made and in what order, and what is written to stderr. A test fills the
 * script, starts the backend, waits until the capture thread has recorded enough calls, and stops
 * it. The script is shared by the test and the endpoint, and the event log adds its final
 * callbacks to the same call list, so one list shows the order across both. Further tests cover
 * restarts, destruction while running and failed allocations.
 */
#include "system-audio/loopback_capture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/allocation_fault.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::system_audio {
namespace {

using namespace std::chrono_literals;
using audio_engine::testing_support::samples_from_pcm16;

// What the scripted endpoint does, and what happened to it. Shared between the test and the
// capture thread.
struct endpoint_script {
  // Guards the script and the recorded calls once a capture thread runs. Tests that fill the
  // script without it do so before start.
  std::mutex mutex;
  std::condition_variable changed;
  // Script.
  std::optional<SystemAudioError> factory_error;
  // Float stereo at 48000 Hz unless a test replaces it. An error stored here makes open fail, so
  // no packet call may follow, as those read the channel count from the value.
  system_audio_result<mix_format> format = mix_format{k_format_tag_ieee_float, 2, 48000, 32, {}};
  std::optional<SystemAudioError> start_error;
  struct packet {
    std::vector<float> samples;  // interleaved, in the mix format's channels
    bool silent = false;
  };
  // Used up from the front; when it is empty and no error is set, the endpoint reports 0 frames
  // and the capture idles until stop.
  std::deque<packet> packets;
  std::optional<std::string> size_error;     // once the packets are used up
  std::optional<std::string> buffer_error;   // instead of the next packet
  std::optional<std::string> release_error;  // after the next packet
  // Observed, in order.
  std::vector<std::string> calls;
  std::thread::id thread;

  // May throw when the list grows, which the allocation test relies on; noexcept callers go
  // through record_quietly.
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }

  // Waits for at least this many calls of any sort, so a test must know the exact number its
  // packets cause. False means the limit passed.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
  }

  // Finds the call anywhere in the list, so it also succeeds at once for a call made before the
  // wait began.
  bool wait_for_call(const std::string& call, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(
        lock, limit, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
};

class scripted_endpoint final : public loopback_endpoint {
 public:
  explicit scripted_endpoint(std::shared_ptr<endpoint_script> script)
      : m_script(std::move(script)) {}
  // Both are noexcept, like the platform's: a failed allocation leaves the call unrecorded.
  ~scripted_endpoint() override { record_quietly("destroyed"); }

  system_audio_result<mix_format> open() override {
    m_script->record("open");
    // Taken after record has returned, because record locks the same mutex and it is not
    // recursive.
    std::lock_guard lock(m_script->mutex);
    return m_script->format;
  }
  system_audio_result<void> start() override {
    m_script->record("start");
    std::lock_guard lock(m_script->mutex);
    if (m_script->start_error) {
      return *m_script->start_error;
    }
    return {};
  }
  // The order of the checks sets the script's priorities: remaining packets first, then a buffer
  // error, then a size error, and at last 0 for an idle stream.
  endpoint_result<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(m_script->mutex);
    if (!m_script->packets.empty()) {
      const auto& p = m_script->packets.front();
      return static_cast<std::uint32_t>(p.samples.size() / m_script->format->channels);
    }
    if (m_script->buffer_error) {
      // Announces one frame that does not exist, so that the capture loop goes on to get_buffer
      // and meets the error there.
      return 1u;
    }
    if (m_script->size_error) {
      return platform_error{*m_script->size_error};
    }
    return 0u;
  }
  endpoint_result<loopback_packet> get_buffer() override {
    std::lock_guard lock(m_script->mutex);
    // Remaining packets are handed out before the error, matching next_packet_size.
    if (m_script->packets.empty() && m_script->buffer_error) {
      m_script->calls.push_back("get_buffer failed");
      return platform_error{*m_script->buffer_error};
    }
    // Moved into the endpoint, because the returned pointer refers to these samples and must
    // outlive the removal from the queue, until the next get_buffer.
    m_current = std::move(m_script->packets.front());
    m_script->packets.pop_front();
    m_script->calls.push_back("get_buffer");
    const auto frames =
        static_cast<std::uint32_t>(m_current.samples.size() / m_script->format->channels);
    // A silent packet's data must not be read: hand out nothing readable.
    const auto* data = m_current.silent
                           ? nullptr
                           : reinterpret_cast<const std::uint8_t*>(m_current.samples.data());
    return loopback_packet{data, frames, m_current.silent};
  }
  endpoint_result<void> release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(m_script->mutex);
    // Recorded before the error is returned, so the list shows the release that failed.
    m_script->calls.push_back("release " + std::to_string(frames));
    m_script->changed.notify_all();
    if (m_script->release_error) {
      return platform_error{*m_script->release_error};
    }
    return {};
  }
  void stop() noexcept override { record_quietly("stop"); }

 private:
  // The string for the call is built inside the try as well, so its allocation failing cannot
  // escape into the noexcept callers.
  void record_quietly(const char* call) noexcept {
    try {
      m_script->record(call);
    } catch (const std::bad_alloc&) {
      // Waiters are still woken, so they look at the state again although the call is missing from
      // the list.
      m_script->changed.notify_all();
    }
  }

  std::shared_ptr<endpoint_script> m_script;
  endpoint_script::packet m_current;
};

struct event_log {
  // Room for every event of a test, so that storing one never allocates: under an allocation
  // fault the event is kept before anything else can fail.
  explicit event_log(std::shared_ptr<endpoint_script> s) : script(std::move(s)) {
    events.reserve(256);
  }

  std::shared_ptr<endpoint_script> script;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SystemAudioEvent> events;

  system_audio_callback callback() {
    // Captures this, so the log must outlive the backend that holds the callback.
    return [this](SystemAudioEvent e) {
      // Worked out before the event is moved away. Audio events get no entry, which keeps the call
      // list independent of how the output is split into events.
      const char* call = std::holds_alternative<stopped_event>(e) ? "callback stopped"
                         : std::holds_alternative<error_event>(e) ? "callback error"
                                                                  : nullptr;
      {
        // The block ends before record takes the script's mutex, so the callback does not hold
        // both locks. The event is stored first, so a test that sees the callback in the call list
        // will also find the event.
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        changed.notify_all();
      }
      if (call != nullptr) {
        script->record(call);
      }
    };
  }

  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return events.size() >= count; });
  }

  // Waits until an Error or Stopped event has arrived or `done()` holds (it is called without the
  // log's lock, on every event and every change of the script).
  template <class Done>
  bool wait_for_end_or(std::chrono::milliseconds limit, Done done) {
    // A fixed end point, so that repeated short waits do not stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
          if (!std::holds_alternative<audio_event>(e)) {
            return true;
          }
        }
      }
      if (done()) {
        return true;
      }
      // Checked after both conditions, so each is tested at least once however short the limit is.
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::unique_lock lock(script->mutex);
      // A new event signals the log's own condition variable, not this one, and an entry in the
      // call list can fail to be made. The short wait bounds how late either is noticed.
      script->changed.wait_for(lock, 5ms);
    }
  }

  // Joins the samples of the audio events in order of arrival, so expectations do not depend on
  // packet boundaries.
  std::vector<std::int16_t> audio() {
    std::lock_guard lock(mutex);
    std::vector<std::int16_t> out;
    for (const auto& e : events) {
      if (auto* a = std::get_if<audio_event>(&e)) {
        const auto s = samples_from_pcm16(a->bytes);
        out.insert(out.end(), s.begin(), s.end());
      }
    }
    return out;
  }
};

// The order of the members matters: the backend is declared last and so destroyed first, while the
// log and the script its capture thread uses still exist.
class LoopbackCaptureTest : public ::testing::Test {
 protected:
  std::shared_ptr<endpoint_script> script = std::make_shared<endpoint_script>();
  event_log log{script};
  LoopbackSystemAudio backend{
      [s = script]() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
        {
          // The lock is held for reading the script and let go before the endpoint is made.
          std::lock_guard lock(s->mutex);
          s->thread = std::this_thread::get_id();
          if (s->factory_error) {
            return *s->factory_error;
          }
        }
        return std::unique_ptr<loopback_endpoint>(std::make_unique<scripted_endpoint>(s));
      }};

  // Takes interleaved samples, so their number must be a multiple of the format's channels: ten
  // values are five stereo frames.
  void add_packet(std::vector<float> samples, bool silent = false) {
    std::lock_guard lock(script->mutex);
    script->packets.push_back({std::move(samples), silent});
  }
};

// Refusals must come from start itself, before a capture thread or an endpoint exists.
TEST_F(LoopbackCaptureTest, StartRefusesOtherFormatsAndFiltersWithoutCallingBack) {
  struct refusal {
    const char* name;
    SystemAudioFilter filter;
    AudioFormat format;
    const char* text;
  };
  const char* k_format_text =
      "Configuration error: Windows STT loopback currently outputs mono pcm_s16le only";
  const char* k_filter_text =
      "Configuration error: Per-application loopback capture is not implemented on Windows; use "
      "all system audio";
  const std::vector<refusal> cases = {
      {"two channels", AllSystemAudio{}, {16000, 2, 16}, k_format_text},
      {"eight bits", AllSystemAudio{}, {16000, 1, 8}, k_format_text},
      {"other source", SourceFilter{"speakers"}, {16000, 1, 16}, k_filter_text},
      {"applications", ApplicationsFilter{{"player"}}, {16000, 1, 16}, k_filter_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback holds a copy of this pointer, so a use count of 1 after the refusal proves that
    // the callback was released.
    auto token = std::make_shared<int>(0);
    const auto started =
        backend.start(c.filter, c.format, [token](SystemAudioEvent) { FAIL() << "called"; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.text);
    EXPECT_EQ(token.use_count(), 1);
  }
  // A refused start must leave the backend idle, and the empty call list shows that no endpoint
  // was opened.
  EXPECT_EQ(backend.stop().error(), SystemAudioError::not_running());
  EXPECT_TRUE(script->calls.empty());
}

// Naming the one listed source by its id means the same as asking for the whole output. The rate
// is free, unlike the channel count and the sample size. Stopping in each round is required, since
// a second start would be refused.
TEST_F(LoopbackCaptureTest, WholeOutputFiltersAndAnyRateAreAccepted) {
  for (const SystemAudioFilter& filter :
       {SystemAudioFilter{AllSystemAudio{}}, SystemAudioFilter{SourceFilter{"default-output"}}}) {
    ASSERT_TRUE(backend.start(filter, AudioFormat{44100, 1, 16}, log.callback()));
    ASSERT_TRUE(backend.stop());
  }
}

TEST_F(LoopbackCaptureTest, PacketsAreDownmixedResampledAndDeliveredInOrder) {
  // 48 kHz stereo float: each frame's channels average to the mono sample.
  add_packet({0.0f, 0.0f, 0.2f, 0.0f, 0.4f, 0.0f, 0.6f, 0.0f, 0.8f, 0.0f});
  // Left channels above 1 are halved by the average with the silent right one, giving 0.5 to 0.9.
  add_packet({1.0f, 0.0f, 1.2f, 0.0f, 1.4f, 0.0f, 1.6f, 0.0f, 1.8f, 0.0f});
  // The samples are nonzero on purpose: they must not reach the output. After the second packet
  // the position is 1 and 0.9 is kept; with three zeros behind it, position 1 gives the single 0,
  // and the next position, 4, becomes 1 again. The last packet thus starts with its first sample,
  // -0.1.
  add_packet({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, /*silent=*/true);
  add_packet({-0.2f, 0.0f, -0.4f, 0.0f, -0.6f, 0.0f, -0.8f, 0.0f, -1.0f, 0.0f});
  ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
  // Ten calls are open, start and a get_buffer with its release for each of the four packets, so
  // stop cannot cut the input short.
  ASSERT_TRUE(script->wait_for_calls(10, 10s));
  ASSERT_TRUE(backend.stop());

  // Same as the 48 kHz -> 16 kHz reference, with a silent packet of 3 frames between.
  EXPECT_EQ(log.audio(), (std::vector<std::int16_t>{0, 9830, 13106, 22936, 0, -3276, -13107}));
  // The factory ran on the capture thread, not on the one that called start.
  EXPECT_NE(script->thread, std::this_thread::get_id());
  std::lock_guard lock(script->mutex);
  // On a normal stop the endpoint is stopped, then the Stopped event is delivered, and the
  // endpoint is destroyed last. The failure cases below expect destruction before the Error event.
  EXPECT_EQ(script->calls,
            (std::vector<std::string>{"open", "start", "get_buffer", "release 5", "get_buffer",
                                      "release 5", "get_buffer", "release 3", "get_buffer",
                                      "release 5", "stop", "callback stopped", "destroyed"}));
  std::lock_guard events(log.mutex);
  ASSERT_TRUE(std::holds_alternative<stopped_event>(log.events.back()));
  EXPECT_EQ(std::get<stopped_event>(log.events.back()).reason, "stopped");
}

TEST_F(LoopbackCaptureTest, SilentPacketEqualsZeroSamples) {
  // Readable values are stored here, but the endpoint hands out a null pointer for a silent
  // packet.
  add_packet({0.3f, 0.3f, 0.9f, 0.9f, 0.7f, 0.7f, 0.1f, 0.1f}, /*silent=*/true);
  add_packet({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  // Equal rates give one output for each input step, so the count is easy to follow: 3 samples
  // from the first four frames, since interpolation needs a right neighbour, then 4 from the next
  // four, 7 in total.
  script->format = mix_format{k_format_tag_ieee_float, 2, 16000, 32, {}};
  ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
  // Six calls: open, start and two packets with their releases.
  ASSERT_TRUE(script->wait_for_calls(6, 10s));
  ASSERT_TRUE(backend.stop());
  EXPECT_EQ(log.audio(), std::vector<std::int16_t>(7, 0));
}

// A name for the trace, a change to a fresh script, the full error text and the exact call list
// that must result.
struct failure_case {
  const char* name;
  std::function<void(endpoint_script&)> script;
  std::string text;
  std::vector<std::string> calls;
};

// Walks the failure through each stage in turn: factory, open, format check, start, packet size,
// get and release. The call lists show that nothing later is called on the endpoint, not even
// stop, and that it is destroyed before the error is reported.
TEST(LoopbackCaptureFailuresTest, EndTheCaptureWithOneErrorEventAndOneStderrLine) {
  const std::vector<failure_case> cases = {
      {"thread initialisation",
       [](endpoint_script& s) {
         s.factory_error = SystemAudioError::platform("COM init failed: x (0x80004005)");
       },
       "Platform error: COM init failed: x (0x80004005)",
       {"callback error"}},
      {"default endpoint",
       [](endpoint_script& s) {
         s.format =
             SystemAudioError::platform("Default output endpoint failed: Connection refused");
       },
       "Platform error: Default output endpoint failed: Connection refused",
       {"open", "destroyed", "callback error"}},
      {"24-bit mix format",
       [](endpoint_script& s) {
         // The subtype is a known one, but 24 bits are not accepted with it. The tag 0xFFFE
         // appears in the text as decimal 65534.
         s.format = mix_format{0xFFFE, 2, 48000, 24, k_pcm_subtype};
       },
       "Configuration error: Unsupported Windows mix format: tag=65534 bits=24 "
       "subformat=00000001-0000-0010-8000-00AA00389B71",
       {"open", "destroyed", "callback error"}},
      {"stream start",
       [](endpoint_script& s) {
         s.start_error = SystemAudioError::platform("IAudioClient start failed: y");
       },
       "Platform error: IAudioClient start failed: y",
       {"open", "start", "destroyed", "callback error"}},
      {"packet size",
       [](endpoint_script& s) { s.size_error = "device gone"; },
       "Platform error: GetNextPacketSize failed: device gone",
       {"open", "start", "destroyed", "callback error"}},
      {"get buffer",
       [](endpoint_script& s) { s.buffer_error = "E_FAIL"; },
       "Platform error: GetBuffer failed: E_FAIL",
       {"open", "start", "get_buffer failed", "destroyed", "callback error"}},
      {"release buffer",
       [](endpoint_script& s) {
         // Two stereo frames, so the failing call is recorded as release 2. The other cases fail
         // before a packet is handed out.
         s.packets.push_back({{0.1f, 0.1f, 0.2f, 0.2f}, false});
         s.release_error = "E_INVALIDARG";
       },
       "Platform error: ReleaseBuffer failed: E_INVALIDARG",
       {"open", "start", "get_buffer", "release 2", "destroyed", "callback error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<endpoint_script>();
    // Applied before the backend starts, so no lock is needed yet.
    c.script(*script);
    event_log log{script};
    LoopbackSystemAudio backend(
        [script]() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
          if (script->factory_error) {
            return *script->factory_error;
          }
          return std::unique_ptr<loopback_endpoint>(std::make_unique<scripted_endpoint>(script));
        });
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
    // Asserted further down, once the captured stderr has been fetched, so that a timeout does not
    // leave the redirection in place.
    const bool reported = script->wait_for_call("callback error", 10s);
    // Failed: start keeps refusing until stop, which then succeeds and delivers nothing more.
    const auto refused = backend.start(AllSystemAudio{}, AudioFormat{}, log.callback());
    const auto stopped = backend.stop();  // joins the capture thread: its line is written by now
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported);
    EXPECT_EQ(refused.error(), SystemAudioError::already_running());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(err, "[WindowsSystemAudio] " + c.text + "\n");
    {
      std::lock_guard lock(script->mutex);
      EXPECT_EQ(script->calls, c.calls);
    }
    {
      std::lock_guard lock(log.mutex);
      // Audio events are left out of the count; what matters is that one ending event arrived and
      // that, as checked next, it is the last.
      const auto errors = std::count_if(
          log.events.begin(), log.events.end(),
          [](const SystemAudioEvent& e) { return !std::holds_alternative<audio_event>(e); });
      EXPECT_EQ(errors, 1);
      ASSERT_TRUE(std::holds_alternative<error_event>(log.events.back()));
      EXPECT_EQ(std::get<error_event>(log.events.back()).text, c.text);
    }
    // The stop above cleared the failed state, so another one finds nothing to stop.
    EXPECT_EQ(backend.stop().error(), SystemAudioError::not_running());
  }
}

TEST_F(LoopbackCaptureTest, SecondStartIsRefusedAndStopWaitsForTheStoppedEvent) {
  ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
  // As in the refusal test, the count shows that the refused callback was released while the first
  // capture goes on.
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, [token](SystemAudioEvent) {})
                .error(),
            SystemAudioError::already_running());
  EXPECT_EQ(token.use_count(), 1);
  // Makes sure that the stop below meets an opened and started endpoint.
  ASSERT_TRUE(script->wait_for_call("start", 10s));
  ASSERT_TRUE(backend.stop());
  // Delivered before stop returned.
  {
    std::lock_guard lock(log.mutex);
    // Without packets in the script, Stopped is the one event of the run.
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<stopped_event>(log.events[0]));
  }
  EXPECT_EQ(backend.stop().error().text(), "Capture not running");
  // And the backend starts again with a new capture thread.
  ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
  ASSERT_TRUE(backend.stop());
  std::lock_guard lock(log.mutex);
  // Both runs share the log, and each adds its own Stopped event, although the second is stopped
  // without waiting for its endpoint to start.
  EXPECT_EQ(log.events.size(), 2u);
}

// No stop is called: leaving the inner block destroys the backend, and its destructor has to end
// the capture. The log and the script are declared outside the block because the last event still
// reaches them.
TEST(LoopbackCaptureLifetimeTest, DestroyingARunningBackendDeliversStoppedFirst) {
  auto script = std::make_shared<endpoint_script>();
  event_log log{script};
  {
    LoopbackSystemAudio backend(
        [script]() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
          return std::unique_ptr<loopback_endpoint>(std::make_unique<scripted_endpoint>(script));
        });
    ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
    ASSERT_TRUE(script->wait_for_call("start", 10s));
  }
  // Read after the destructor has returned, so the event must already be there.
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(std::get<stopped_event>(log.events[0]).reason, "stopped");
}

// Points the standard error descriptor at a datagram-like socket (SOCK_SEQPACKET) for its
// lifetime: every write of the descriptor arrives as one message, so a line written in pieces shows
// as several messages, whatever other threads write meanwhile.
class stderr_writes {
 public:
  stderr_writes() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m_fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // switched.
    std::fflush(stderr);
    // Keeps the original target open under another number, for restore to put back.
    m_saved = ::dup(2);
    ::dup2(m_fds[1], 2);
  }
  ~stderr_writes() {
    // Does nothing if take has already given the descriptor back.
    restore();
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  // A copy would close the same descriptors a second time.
  stderr_writes(const stderr_writes&) = delete;
  stderr_writes& operator=(const stderr_writes&) = delete;

  // Gives the descriptor back and returns every write that reached it, in order.
  std::vector<std::string> take() {
    // Restoring first flushes what is still buffered into the socket and ends new writes to it, so
    // the loop below sees a complete set.
    restore();
    std::vector<std::string> writes;
    // Must hold the longest single write, because the rest of a longer message is discarded by
    // this socket type.
    char buffer[4096];
    for (;;) {
      // Must not block: the writing end is still open in this object, so waiting on an empty queue
      // would not end. An empty queue returns -1, which finishes the loop.
      const ssize_t n = ::recv(m_fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        return writes;
      }
      writes.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  void restore() {
    if (m_saved >= 0) {
      std::fflush(stderr);
      ::dup2(m_saved, 2);
      ::close(m_saved);
      // Marks the descriptor as given back, so a second call changes nothing.
      m_saved = -1;
    }
  }

  // The first is read by take, the second stands in for stderr.
  int m_fds[2] = {-1, -1};
  int m_saved = -1;
};

// Writes to stderr from a second thread while a capture fails at open, then looks at the separate
// writes that reached the descriptor.
TEST(LoopbackCaptureFailureLineTest, IsOneWriteWhileAnotherThreadWrites) {
  auto script = std::make_shared<endpoint_script>();
  script->format = SystemAudioError::platform("Default output endpoint failed: Connection refused");
  event_log log{script};
  LoopbackSystemAudio backend(
      [script]() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
        return std::unique_ptr<loopback_endpoint>(std::make_unique<scripted_endpoint>(script));
      });
  std::vector<std::string> writes;
  {
    stderr_writes capture;
    // Bounded, so the socket's buffer never fills while nobody reads it.
    std::thread other([] {
      for (int i = 0; i < 40; ++i) {
        std::fputs("other thread\n", stderr);
      }
    });
    ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
    const bool reported = script->wait_for_call("callback error", 10s);
    other.join();
    ASSERT_TRUE(backend.stop());  // joins the capture thread: its line is written by now
    // Taken after the join and the stop, when neither thread can write any more.
    writes = capture.take();
    ASSERT_TRUE(reported);
  }
  // With the other thread's lines gone, one element must remain. A failure line written in pieces
  // would leave several, and one mixed with other text would not match.
  writes.erase(std::remove(writes.begin(), writes.end(), "other thread\n"), writes.end());
  EXPECT_EQ(writes, (std::vector<std::string>{"[WindowsSystemAudio] Platform error: Default output "
                                              "endpoint failed: Connection refused\n"}));
}

// Every allocation of the capture thread in turn fails, from the endpoint's creation through the
// packets and the callback to the end: each capture ends on its failure path (one Error event, its
// stderr line, refused starts until the stop) or, once the fault no longer fires, normally.
TEST(LoopbackCaptureAllocationTest, AFailingAllocationOnTheCaptureThreadEndsTheCaptureWithAnError) {
  using quillora::testing::allocation_fault;
  using quillora::testing::allocation_scope;
  const std::string k_text = "Platform error: capture thread failed: out of memory";
  bool fired_once = false;
  // The upper bound only has to exceed the number of allocations in a whole capture; the loop
  // normally leaves through the break below.
  for (std::uint64_t n = 1; n <= 400; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto script = std::make_shared<endpoint_script>();
    // Three packets of four stereo frames, hence the three entries "release 4" that mark the input
    // as used up.
    for (int i = 0; i < 3; ++i) {
      script->packets.push_back({{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f}, false});
    }
    // Built before the fault is armed, like the script, so its reserved room is in place.
    event_log log{script};
    LoopbackSystemAudio backend(
        [script]() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
          return std::unique_ptr<loopback_endpoint>(std::make_unique<scripted_endpoint>(script));
        });
    ::testing::internal::CaptureStderr();
    // Armed before start, so that the first allocations of the new thread are counted. The thread
    // name keeps the test's own allocations out of the count.
    allocation_fault::arm(n, allocation_scope::named_threads, "quillora-system");
    ASSERT_TRUE(backend.start(AllSystemAudio{}, AudioFormat{16000, 1, 16}, log.callback()));
    // Either the failure arrives or the three packets go through.
    const bool settled = log.wait_for_end_or(10s, [&] {
      std::lock_guard lock(script->mutex);
      return std::count(script->calls.begin(), script->calls.end(), "release 4") == 3;
    });
    // Read before the stop, because the fault can also strike while the capture is winding down,
    // after the second start has been tried.
    const bool fired_before_stop = allocation_fault::fired();
    const auto refused = backend.start(AllSystemAudio{}, AudioFormat{}, log.callback());
    const auto stopped = backend.stop();  // joins the capture thread
    allocation_fault::disarm();
    // Read again after the join, to include a fault that struck during the stop.
    const bool fired = allocation_fault::fired();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled);
    EXPECT_TRUE(stopped);
    std::lock_guard lock(log.mutex);
    const auto ends = std::count_if(
        log.events.begin(), log.events.end(),
        [](const SystemAudioEvent& e) { return !std::holds_alternative<audio_event>(e); });
    ASSERT_EQ(ends, 1);
    // A Stopped event with a fault that did fire means that record_quietly swallowed it, so the
    // sweep goes on with the next allocation.
    if (std::holds_alternative<stopped_event>(log.events.back())) {
      // The fault did not fire, or hit an allocation that the scripted endpoint absorbs itself.
      EXPECT_EQ(err, "");
      if (!fired) {
        // Guards against a sweep that ends at once because the fault never reached the capture
        // thread.
        EXPECT_TRUE(fired_once);  // the sweep went past every allocation of a whole capture
        break;
      }
      continue;
    }
    fired_once = true;
    ASSERT_TRUE(fired);
    ASSERT_TRUE(std::holds_alternative<error_event>(log.events.back()));
    // The text is the same whichever allocation failed.
    EXPECT_EQ(std::get<error_event>(log.events.back()).text, k_text);
    EXPECT_EQ(err, "[WindowsSystemAudio] " + k_text + "\n");
    if (fired_before_stop) {
      EXPECT_EQ(refused.error(), SystemAudioError::already_running());  // failed until stopped
    }
    std::lock_guard calls(script->mutex);
    if (std::find(script->calls.begin(), script->calls.end(), "open") != script->calls.end()) {
      // Zero is allowed, since the entry for the destructor may itself be lost to a failed
      // allocation; two would mean two endpoints.
      EXPECT_LE(std::count(script->calls.begin(), script->calls.end(), "destroyed"), 1);
    }
  }
  // Still true if the loop ran to its bound with the fault firing, which would mean that the bound
  // is too low.
  EXPECT_FALSE(allocation_fault::fired());
}

TEST(LoopbackCaptureSourcesTest, OneDefaultOutputAndPermissionGranted) {
  // Would return an error if it were called; listing sources and asking for permission must work
  // without an endpoint.
  LoopbackSystemAudio backend([]() -> system_audio_result<std::unique_ptr<loopback_endpoint>> {
    return SystemAudioError::platform("never used");
  });
  // The id is the one that the accepted source filter names, and there is no bundle id because
  // this is not an application.
  const auto sources = backend.list_sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(
      *sources,
      (std::vector<SystemAudioSource>{{"default-output", "Default system audio", std::nullopt}}));
  EXPECT_EQ(backend.permission_status(), PermissionStatus::granted);
  EXPECT_TRUE(backend.request_permission());
}

}  // namespace
}  // namespace quillora::system_audio
