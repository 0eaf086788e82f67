#include "backend/audio/controller.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audio-engine/pcm.hpp"
#include "backend/audio/tests/audio_test_support.hpp"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
using audio_engine::AudioChunk;
using audio_engine::CaptureError;
using audio_engine::CaptureEvent;
using system_audio::SystemAudioError;
using system_audio::SystemAudioEvent;
using testing_support::take_errors;
using testing_support::take_queued;

// Holds a fake's stop open: the stop calls `pass()`, which reports its arrival and waits until the
// test calls `open()`. Once open, every later stop passes at once.
struct stop_gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // guarded by mutex
  bool opened = false;   // guarded by mutex

  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return opened; });
  }
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return entered; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
};

// ---- a scripted microphone ----

struct mic_script {
  std::mutex mutex;
  std::optional<CaptureError> start_error;
  std::optional<CaptureError> stop_error;
  std::uint32_t rate = 16000;
  std::vector<CaptureEvent> during_start;   // delivered before start returns, from another thread
  std::vector<CaptureEvent> during_stop;    // delivered inside stop, from another thread
  std::shared_ptr<stop_gate> gate;          // when set, every stop passes it first
  audio_engine::capture_callback callback;  // the latest start's
  const void* latest = nullptr;             // the source that started last
  int built = 0;
  int stops = 0;
  bool running = false;

  // Fires an event from a thread of its own, as a capture thread would.
  void fire(CaptureEvent event) {
    audio_engine::capture_callback cb;
    {
      std::lock_guard lock(mutex);
      cb = callback;
    }
    std::thread([&] { cb(std::move(event)); }).join();
  }
};

class fake_microphone final : public audio_engine::CaptureSource {
 public:
  explicit fake_microphone(std::shared_ptr<mic_script> s) : m_script(std::move(s)) {}
  audio_engine::capture_result<void> start(audio_engine::capture_callback callback) override {
    std::vector<CaptureEvent> early;
    {
      std::lock_guard lock(m_script->mutex);
      if (m_script->start_error) {
        return *m_script->start_error;
      }
      m_callback = callback;
      m_script->callback = std::move(callback);
      m_script->latest = this;
      m_script->running = true;
      early = m_script->during_start;
    }
    for (auto& e : early) {
      m_script->fire(std::move(e));
    }
    return {};
  }
  // The events during the stop go to this source's own callback, on a thread of their own.
  audio_engine::capture_result<void> stop() override {
    std::shared_ptr<stop_gate> gate;
    {
      std::lock_guard lock(m_script->mutex);
      gate = m_script->gate;
    }
    if (gate) {
      gate->pass();
    }
    std::vector<CaptureEvent> late;
    {
      std::lock_guard lock(m_script->mutex);
      ++m_script->stops;
      late = m_script->during_stop;
    }
    for (auto& e : late) {
      std::thread([&] { m_callback(std::move(e)); }).join();
    }
    std::lock_guard lock(m_script->mutex);
    m_callback = nullptr;
    if (m_script->latest == this) {
      m_script->running = false;
      m_script->callback = nullptr;
    }
    if (m_script->stop_error) {
      return *m_script->stop_error;
    }
    return {};
  }
  audio_engine::capture_result<bool> is_running() const override {
    std::lock_guard lock(m_script->mutex);
    return m_script->running;
  }
  std::uint32_t sample_rate() const override {
    std::lock_guard lock(m_script->mutex);
    return m_script->rate;
  }
  const audio_engine::CaptureConfig& config() const override { return m_config; }

 private:
  std::shared_ptr<mic_script> m_script;
  audio_engine::CaptureConfig m_config{};
  audio_engine::capture_callback m_callback;
};

// ---- a scripted system-audio backend ----

struct system_script {
  std::mutex mutex;
  std::optional<SystemAudioError> start_error;
  std::optional<SystemAudioError> stop_error;
  std::optional<SystemAudioError> list_error;
  bool permission_request = true;
  system_audio::PermissionStatus permission = system_audio::PermissionStatus::granted;
  std::vector<SystemAudioEvent> during_start;
  std::shared_ptr<stop_gate> gate;               // when set, every stop passes it first
  system_audio::system_audio_callback callback;  // the latest start's
  const void* latest = nullptr;                  // the backend that started last
  std::vector<system_audio::SystemAudioFilter> filters;
  std::vector<system_audio::AudioFormat> formats;
  int built = 0;
  int stops = 0;
  bool ended = false;  // the latest capture's thread is gone (ended on its own or stopped)

  void fire(SystemAudioEvent event) {
    system_audio::system_audio_callback cb;
    {
      std::lock_guard lock(mutex);
      cb = callback;
    }
    std::thread([&] { cb(std::move(event)); }).join();
  }
};

class fake_system_audio final : public system_audio::SystemAudioBackend {
 public:
  explicit fake_system_audio(std::shared_ptr<system_script> s) : m_script(std::move(s)) {}
  system_audio::system_audio_result<std::vector<system_audio::SystemAudioSource>> list_sources()
      override {
    std::lock_guard lock(m_script->mutex);
    if (m_script->list_error) {
      return *m_script->list_error;
    }
    return std::vector<system_audio::SystemAudioSource>{
        {"default-output", "Default system audio", std::nullopt}};
  }
  system_audio::system_audio_result<void> start(
      system_audio::SystemAudioFilter filter, system_audio::AudioFormat format,
      system_audio::system_audio_callback callback) override {
    std::vector<SystemAudioEvent> early;
    {
      std::lock_guard lock(m_script->mutex);
      if (m_script->start_error) {
        return *m_script->start_error;
      }
      m_script->filters.push_back(std::move(filter));
      m_script->formats.push_back(format);
      m_callback = callback;
      m_script->callback = std::move(callback);
      m_script->latest = this;
      m_script->ended = false;
      early = m_script->during_start;
    }
    for (auto& e : early) {
      m_script->fire(std::move(e));
    }
    return {};
  }
  // Like the real backend: the capture thread delivers Stopped to this backend's callback before
  // stop returns, unless the capture already ended.
  system_audio::system_audio_result<void> stop() override {
    std::shared_ptr<stop_gate> gate;
    {
      std::lock_guard lock(m_script->mutex);
      gate = m_script->gate;
    }
    if (gate) {
      gate->pass();
    }
    bool deliver = true;
    {
      std::lock_guard lock(m_script->mutex);
      ++m_script->stops;
      if (m_script->latest == this) {
        deliver = !m_script->ended;
        m_script->ended = true;
      }
    }
    if (deliver) {
      std::thread([&] { m_callback(system_audio::stopped_event{"stopped"}); }).join();
    }
    std::lock_guard lock(m_script->mutex);
    m_callback = nullptr;
    if (m_script->latest == this) {
      m_script->callback = nullptr;
    }
    if (m_script->stop_error) {
      return *m_script->stop_error;
    }
    return {};
  }
  system_audio::PermissionStatus permission_status() override {
    std::lock_guard lock(m_script->mutex);
    return m_script->permission;
  }
  bool request_permission() override {
    std::lock_guard lock(m_script->mutex);
    return m_script->permission_request;
  }

 private:
  std::shared_ptr<system_script> m_script;
  system_audio::system_audio_callback m_callback;
};

std::vector<std::uint8_t> pcm_tone(std::size_t samples) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples; ++i) {
    audio_engine::append_pcm16(out, static_cast<std::int16_t>(8000 * std::sin(0.1 * i)));
  }
  return out;
}

// Runs `fire` while a receiver on a run-time of its own waits for the next error, and returns that
// error together with what `flag` read the moment the error reached the receiver.
std::pair<AppError, bool> receive_reading_flag(runtime::broadcast<AppError>::receiver& errors,
                                               const std::function<bool()>& flag,
                                               const std::function<void()>& fire) {
  boost::asio::io_context io;
  auto seen = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::pair<AppError, bool>> {
        auto item = co_await errors.recv();
        co_return std::pair{item.value(), flag()};
      },
      boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  fire();
  runner.join();
  return seen.get();
}

class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<mic_script> mic = std::make_shared<mic_script>();
  std::shared_ptr<system_script> sys = std::make_shared<system_script>();
  AudioRouter router{128};
  AudioController controller{router,
                             [m = mic] {
                               std::lock_guard lock(m->mutex);
                               ++m->built;
                               return std::make_unique<fake_microphone>(m);
                             },
                             [s = sys] {
                               std::lock_guard lock(s->mutex);
                               ++s->built;
                               return std::make_unique<fake_system_audio>(s);
                             }};
  runtime::broadcast<AppError>::receiver errors = controller.subscribe_errors();
};

// ---- microphone ----

TEST_F(ControllerTest, MicrophoneStartReturnsItsRateAndASecondStartChangesNothing) {
  mic->rate = 16000;
  const auto started = controller.start_microphone();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, 16000u);
  EXPECT_TRUE(controller.microphone_active());
  EXPECT_TRUE(controller.microphone_running());
  EXPECT_EQ(controller.microphone_sample_rate(), 16000u);

  const auto again = controller.start_microphone();
  EXPECT_EQ(again.error(), CaptureError::already_running());
  EXPECT_EQ(mic->built, 1);
  EXPECT_TRUE(controller.microphone_running());
  EXPECT_TRUE(take_errors(errors).empty());

  ASSERT_TRUE(controller.stop_microphone());
  EXPECT_FALSE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running());
  EXPECT_EQ(controller.microphone_sample_rate(), std::nullopt);
  EXPECT_EQ(controller.stop_microphone().error().text(), "Capture not running");
}

TEST_F(ControllerTest, MicrophoneThatFailsToOpenIsReturnedAndBroadcast) {
  mic->start_error = CaptureError::device_not_found("default input device");
  const auto started = controller.start_microphone();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), *mic->start_error);
  EXPECT_FALSE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running());
  EXPECT_FALSE(controller.microphone_running_flag());
  const auto sent = take_errors(errors);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], AppError::with_message("microphone_start_failed", "audio",
                                            "Device not found: default input device", true,
                                            "Check microphone permission and audio devices"));
}

TEST_F(ControllerTest, MicrophoneChunksEnterTheRouterAt16k) {
  mic->rate = 48000;
  ASSERT_EQ(controller.start_microphone().value(), 48000u);
  EXPECT_EQ(controller.microphone_sample_rate(), 48000u);
  for (int i = 0; i < 20; ++i) {
    mic->fire(AudioChunk{pcm_tone(480), 48000, 1});
  }
  mic->fire(AudioChunk{pcm_tone(160), 16000, 1});
  const auto queued = take_queued(router);
  ASSERT_FALSE(queued.empty());
  std::size_t samples = 0;
  for (const auto& c : queued) {
    EXPECT_EQ(c.sample_rate, 16000u);
    EXPECT_EQ(c.source, InputKind::microphone);
    EXPECT_FALSE(c.bytes.empty());
    samples += c.bytes.size() / 2;
  }
  // 200 ms at 48 kHz become at most 200 ms at 16 kHz (the filter holds back a little).
  EXPECT_LE(samples, 3200u + 160u);
  EXPECT_GE(samples, 2000u);
  ASSERT_TRUE(controller.stop_microphone());
}

TEST_F(ControllerTest, MicrophoneErrorClearsTheFlagBeforeItIsReceivedAndTheSlotStays) {
  ASSERT_TRUE(controller.start_microphone());
  const auto [error, flag_at_receipt] = receive_reading_flag(
      errors, [&] { return controller.microphone_running_flag(); },
      [&] {
        mic->fire(audio_engine::capture_error_event{
            "The requested device is no longer available. For example, it has been unplugged."});
      });
  EXPECT_FALSE(flag_at_receipt);
  EXPECT_EQ(error,
            AppError::with_message(
                "microphone_capture_failed", "audio",
                "The requested device is no longer available. For example, it has been unplugged.",
                true, "Check microphone permission and restart capture"));
  EXPECT_TRUE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running());
  ASSERT_TRUE(controller.stop_microphone());
  EXPECT_FALSE(controller.microphone_active());
}

TEST_F(ControllerTest, MicrophoneEventsDuringStartAndStopAreHandled) {
  mic->during_start.push_back(AudioChunk{pcm_tone(160), 16000, 1});
  mic->during_start.emplace_back(std::in_place_type<audio_engine::capture_error_event>, "early");
  mic->during_stop.emplace_back(std::in_place_type<audio_engine::capture_error_event>, "late");
  ASSERT_TRUE(controller.start_microphone());
  // The chunk found the flag set and went into the router; the error cleared it.
  EXPECT_EQ(take_queued(router).size(), 1u);
  EXPECT_TRUE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running());
  ASSERT_TRUE(controller.stop_microphone());
  const auto sent = take_errors(errors);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, "early");
  EXPECT_EQ(sent[1].message, "late");  // every Error event is reported, also during a stop
  EXPECT_EQ(sent[1].code, "microphone_capture_failed");
}

TEST_F(ControllerTest, FailedMicrophoneStopStillFreesTheSlot) {
  mic->stop_error = CaptureError::stream("microphone worker panicked");
  ASSERT_TRUE(controller.start_microphone());
  EXPECT_EQ(controller.stop_microphone().error().text(),
            "Stream error: microphone worker panicked");
  EXPECT_FALSE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running_flag());
  mic->stop_error.reset();
  ASSERT_TRUE(controller.start_microphone());
  ASSERT_TRUE(controller.stop_microphone());
}

// ---- system audio ----

TEST_F(ControllerTest, FiltersNamingTheWholeDefaultOutputStartItAndOthersStartNothing) {
  struct filter_case {
    std::optional<std::string_view> filter;
    bool accepted;
  };
  const std::vector<filter_case> cases = {
      {std::nullopt, true},
      {"", true},
      {"   ", true},
      {"default-output", true},
      {"  default-output \t", true},
      {"\u3000default-output\u00a0\u2003", true},  // Unicode white space is trimmed too
      {"DEFAULT-OUTPUT", false},
      {"Default-Output", false},
      {"speakers", false},
      {"default-output2", false},
      {"default - output", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? std::string(*c.filter) : std::string("(none)"));
    const int built_before = sys->built;
    const auto started = controller.start_system_audio(c.filter);
    if (c.accepted) {
      ASSERT_TRUE(started);
      EXPECT_TRUE(controller.system_audio_active());
      EXPECT_TRUE(controller.system_audio_running());
      EXPECT_TRUE(std::holds_alternative<system_audio::AllSystemAudio>(sys->filters.back()));
      EXPECT_EQ(sys->formats.back().sample_rate, 16000u);
      EXPECT_EQ(sys->formats.back().channels, 1u);
      EXPECT_EQ(sys->formats.back().bits_per_sample, 16u);
      ASSERT_TRUE(controller.stop_system_audio());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(),
                AppError::create("unsupported_source_filter", "system_audio",
                                 "Windows currently captures the default output device only", true,
                                 "Choose Default system audio"));
      EXPECT_EQ(sys->built, built_before);
      EXPECT_FALSE(controller.system_audio_active());
      EXPECT_FALSE(controller.system_audio_running());
    }
  }
  EXPECT_TRUE(take_errors(errors).empty());  // requested stops are never reported
}

TEST_F(ControllerTest, SystemAudioChunksAreStamped16k) {
  sys->during_start.push_back(system_audio::audio_event{{1, 2, 3, 4}});
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));
  sys->fire(system_audio::audio_event{{5, 6}});
  const auto queued = take_queued(router);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(queued[1].bytes, (std::vector<std::uint8_t>{5, 6}));
  for (const auto& c : queued) {
    EXPECT_EQ(c.sample_rate, 16000u);
    EXPECT_EQ(c.source, InputKind::system);
  }
  ASSERT_TRUE(controller.stop_system_audio());
}

TEST_F(ControllerTest, RequestedStopIsNotReportedAndClearsTheFlag) {
  ASSERT_TRUE(controller.start_system_audio("default-output"));
  ASSERT_TRUE(controller.stop_system_audio());
  EXPECT_EQ(sys->stops, 1);
  EXPECT_FALSE(controller.system_audio_running());
  EXPECT_FALSE(controller.system_audio_active());
  EXPECT_TRUE(take_errors(errors).empty());
  EXPECT_EQ(controller.stop_system_audio().error(),
            AppError::create("system_audio_not_running", "system_audio",
                             "System audio capture is not running", true,
                             "Start system audio capture first"));
}

TEST_F(ControllerTest, CaptureThatEndsOnItsOwnIsReportedOnceAndStaysActiveUntilStopped) {
  struct end_case {
    SystemAudioEvent event;
    AppError expected;
  };
  const std::vector<end_case> cases = {
      {system_audio::stopped_event{"device removed"},
       AppError::with_message("system_audio_ended", "system_audio", "device removed", true,
                              "Restart system audio capture")},
      {system_audio::error_event{"Platform error: GetBuffer failed: x"},
       AppError::with_message("system_audio_capture_failed", "system_audio",
                              "Platform error: GetBuffer failed: x", true,
                              "Check permissions and restart system audio capture")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(controller.start_system_audio(std::nullopt));
    {
      std::lock_guard lock(sys->mutex);
      sys->ended = true;
    }
    // The flag is already clear when the error reaches a receiver.
    const auto [error, flag_at_receipt] = receive_reading_flag(
        errors, [&] { return controller.system_audio_running(); }, [&] { sys->fire(c.event); });
    EXPECT_FALSE(flag_at_receipt);
    EXPECT_EQ(error, c.expected);
    EXPECT_TRUE(take_errors(errors).empty());
    EXPECT_FALSE(controller.system_audio_running());
    EXPECT_TRUE(controller.system_audio_active());
    // Held even though it ended: a new start is refused until the stop.
    EXPECT_EQ(controller.start_system_audio(std::nullopt).error().code,
              "system_audio_already_running");
    EXPECT_EQ(controller.start_system_audio(std::nullopt).error().message,
              "System audio capture is already running");
    ASSERT_TRUE(controller.stop_system_audio());
    EXPECT_FALSE(controller.system_audio_active());
    EXPECT_TRUE(take_errors(errors).empty());
  }
}

TEST_F(ControllerTest, SystemAudioStartAndStopFailures) {
  sys->start_error =
      SystemAudioError::configuration("Windows STT loopback currently outputs mono pcm_s16le only");
  const auto started = controller.start_system_audio(std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            AppError::with_message(
                "system_audio_start_failed", "system_audio",
                "Configuration error: Windows STT loopback currently outputs mono pcm_s16le only",
                true, "Check system audio permissions and try again"));
  EXPECT_FALSE(controller.system_audio_active());
  EXPECT_FALSE(controller.system_audio_running());
  EXPECT_TRUE(take_errors(errors).empty());  // not broadcast

  sys->start_error.reset();
  sys->stop_error = SystemAudioError::platform("stuck");
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));
  const auto stopped = controller.stop_system_audio();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "system_audio_stop_failed");
  EXPECT_EQ(stopped.error().message, "Platform error: stuck");
  EXPECT_FALSE(controller.system_audio_active());
  EXPECT_FALSE(controller.system_audio_running());
}

TEST_F(ControllerTest, ListingAndPermissionsUseAFreshBackendAndLeaveTheCaptureAlone) {
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));
  const int built = sys->built;
  const auto sources = controller.list_system_sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 1u);
  EXPECT_EQ(controller.request_system_audio_permission().value(),
            system_audio::PermissionStatus::granted);
  EXPECT_EQ(controller.system_audio_permission(), system_audio::PermissionStatus::granted);
  EXPECT_EQ(sys->built, built + 3);
  EXPECT_TRUE(controller.system_audio_running());
  EXPECT_EQ(sys->stops, 0);

  sys->permission_request = false;
  sys->permission = system_audio::PermissionStatus::denied;
  EXPECT_EQ(controller.request_system_audio_permission().value(),
            system_audio::PermissionStatus::denied);
  sys->list_error = SystemAudioError::no_sources();
  EXPECT_EQ(controller.list_system_sources().error(),
            AppError::with_message("list_system_sources_failed", "system_audio",
                                   "No audio sources available", true,
                                   "Check system audio permissions and try again"));
  ASSERT_TRUE(controller.stop_system_audio());
}

TEST_F(ControllerTest, WithoutReceiversFailuresOnlyClearTheFlags) {
  errors = {};  // nobody listens
  ASSERT_TRUE(controller.start_microphone());
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));
  mic->fire(audio_engine::capture_error_event{"gone"});
  {
    std::lock_guard lock(sys->mutex);
    sys->ended = true;
  }
  sys->fire(system_audio::error_event{"gone too"});
  EXPECT_FALSE(controller.microphone_running());
  EXPECT_FALSE(controller.system_audio_running());
  EXPECT_TRUE(controller.microphone_active());
  EXPECT_TRUE(controller.system_audio_active());
  ASSERT_TRUE(controller.stop_microphone());
  ASSERT_TRUE(controller.stop_system_audio());
}

// ---- starts that overlap an earlier stop ----

// One input's operations, so both inputs go through the same overlap.
struct input_ops {
  const char* name;
  std::function<bool(AudioController&)> start;
  std::function<bool(AudioController&)> stop;
  std::function<bool(AudioController&)> running;
  std::function<bool(AudioController&)> active;
};

const std::vector<input_ops>& both_inputs() {
  static const std::vector<input_ops> inputs = {
      {"microphone", [](AudioController& c) { return bool(c.start_microphone()); },
       [](AudioController& c) { return bool(c.stop_microphone()); },
       [](AudioController& c) { return c.microphone_running_flag() && c.microphone_running(); },
       [](AudioController& c) {
         return c.microphone_active();
       }},
      {"system audio", [](AudioController& c) { return bool(c.start_system_audio(std::nullopt)); },
       [](AudioController& c) { return bool(c.stop_system_audio()); },
       [](AudioController& c) { return c.system_audio_running(); },
       [](AudioController& c) {
         return c.system_audio_active();
       }},
  };
  return inputs;
}

// A start comes in while the previous capture's stop is held open inside the back end, which then
// delivers that capture's last events (its Stopped, an error of its own) on the way out.
TEST_F(ControllerTest, StartDuringAnEarlierStopKeepsTheNewCaptureRunningAndReportsNothing) {
  for (const auto& input : both_inputs()) {
    SCOPED_TRACE(input.name);
    auto gate = std::make_shared<stop_gate>();
    {
      std::scoped_lock lock(mic->mutex, sys->mutex);
      mic->gate = gate;
      sys->gate = gate;
      mic->during_stop = {audio_engine::capture_error_event{"the old stream failed"}};
    }
    ASSERT_TRUE(input.start(controller));
    bool stopped = false;
    std::thread stopper([&] { stopped = input.stop(controller); });
    const bool held = gate->wait_entered(10s);
    const bool restarted = held && input.start(controller);
    gate->open();
    stopper.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(input.running(controller));
    EXPECT_TRUE(input.active(controller));
    EXPECT_TRUE(take_errors(errors).empty());

    {
      std::lock_guard lock(mic->mutex);
      mic->during_stop.clear();
    }
    ASSERT_TRUE(input.stop(controller));
    EXPECT_FALSE(input.running(controller));
    EXPECT_FALSE(input.active(controller));
    EXPECT_TRUE(take_errors(errors).empty());
  }
}

TEST(CaptureErrorMappingTest, CarriesTheTextAndTheFixedHint) {
  EXPECT_EQ(app_error_from_capture("synthetic_not_running", CaptureError::not_running()),
            AppError::with_message("synthetic_not_running", "audio", "Capture not running", true,
                                   "Check microphone permission and audio devices"));
  EXPECT_EQ(
      app_error_from_system_audio("system_audio_start_failed", SystemAudioError::already_running()),
      AppError::with_message("system_audio_start_failed", "system_audio", "Capture already running",
                             true, "Check system audio permissions and try again"));
}

}  // namespace
}  // namespace quillora::audio
