/*
 * Drives an AudioController against scripted microphone and system audio back ends. A test
 * typically prepares a script, starts a capture through the controller, and lets the script
 * deliver chunks or errors during the start, during the stop or on demand with fire(). What the
 * controller made of them is read from its return values, its state queries, the router's queue
 * and an error receiver. Two states are kept apart throughout: "running" ends as soon as a capture
 * fails, while "active" means the controller still holds the capture's slot, which only a stop
 * gives back. The last fixture test overlaps a stop with a new start on two threads.
 */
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
#include "testing/audio_test_support.hpp"
#include "testing/fake_sources.hpp"

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;
using audio_engine::AudioChunk;
using audio_engine::CaptureError;
using audio_engine::CaptureEvent;
using system_audio::SystemAudioError;
using system_audio::SystemAudioEvent;
using testing_support::fake_microphone;
using testing_support::fake_system_audio;
using testing_support::mic_script;
using testing_support::stop_gate;
using testing_support::system_script;
using testing_support::take_errors;
using testing_support::take_queued;

// Each sample takes two bytes, so pcm_tone(480) returns 960. The phase advances by 0.1 rad per
// sample whatever rate the chunk is later labelled with, and the peak of 8000 stays well inside
// the 16-bit range.
std::vector<std::uint8_t> pcm_tone(std::size_t samples) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples; ++i) {
    audio_engine::append_pcm16(
        out, static_cast<std::int16_t>(8000 * std::sin(0.1 * static_cast<double>(i))));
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
        // Reads the flag on the runner thread as the first thing after recv() completes, so a
        // controller that broadcast first and cleared the flag afterwards could be caught here
        // with the flag still set.
        co_return std::pair{item.value(), flag()};
      },
      boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  fire();
  // io.run() returns once the coroutine has finished, so this join is what waits for the error. If
  // `fire` leads to no broadcast, the join does not return.
  runner.join();
  return seen.get();
}

// Member order matters: the scripts and the router come first because the controller's initializer
// uses them, and the receiver comes last because it is obtained from the controller.
class ControllerTest : public ::testing::Test {
 protected:
  // Shared between the test and each fake the factory builds, so a test can still change the
  // script or read its counters when a fake is gone.
  std::shared_ptr<mic_script> mic = std::make_shared<mic_script>();
  std::shared_ptr<system_script> sys = std::make_shared<system_script>();
  // A full router drops its oldest chunk. No test here fires more than 21 chunks, so with room for
  // 128 none is lost that way.
  AudioRouter router{128};
  AudioController controller{router,
                             [m = mic] {
                               std::lock_guard lock(m->mutex);
                               // Counts factory calls, not successful starts, which lets a test
                               // prove that a refused start never got as far as building a back
                               // end.
                               ++m->built;
                               return std::make_unique<fake_microphone>(m);
                             },
                             [s = sys] {
                               std::lock_guard lock(s->mutex);
                               ++s->built;
                               return std::make_unique<fake_system_audio>(s);
                             }};
  // Subscribed before the test body runs, so errors sent from inside the first start are caught
  // too.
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

  // The second start must be refused before the factory is called: `built` stays at 1 and the
  // first capture keeps running. The refusal is only returned, not broadcast.
  const auto again = controller.start_microphone();
  EXPECT_EQ(again.error(), CaptureError::already_running());
  EXPECT_EQ(mic->built, 1);
  EXPECT_TRUE(controller.microphone_running());
  EXPECT_TRUE(take_errors(errors).empty());

  ASSERT_TRUE(controller.stop_microphone());
  EXPECT_FALSE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running());
  EXPECT_EQ(controller.microphone_sample_rate(), std::nullopt);
  // Stopping with no capture held is an error, not a silent success.
  EXPECT_EQ(controller.stop_microphone().error().text(), "Capture not running");
}

TEST_F(ControllerTest, MicrophoneThatFailsToOpenIsReturnedAndBroadcast) {
  mic->start_error = CaptureError::device_not_found("default input device");
  const auto started = controller.start_microphone();
  ASSERT_FALSE(started);
  // The caller gets the plain CaptureError, while receivers get an AppError made from the same
  // failure, with a code, a text and a hint. A failed system audio start differs: it is returned
  // but not broadcast.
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
  // This chunk's rate differs from the 48000 reported at the start. Conversion has to follow the
  // rate carried by the chunk itself, so these 160 samples count in full.
  mic->fire(AudioChunk{pcm_tone(160), 16000, 1});
  const auto queued = take_queued(router);
  ASSERT_FALSE(queued.empty());
  std::size_t samples = 0;
  for (const auto& c : queued) {
    EXPECT_EQ(c.sample_rate, 16000u);
    EXPECT_EQ(c.source, InputKind::microphone);
    // A filter may yield nothing for an input chunk; such a result must not be queued as an empty
    // chunk.
    EXPECT_FALSE(c.bytes.empty());
    samples += c.bytes.size() / 2;
  }
  // 200 ms at 48 kHz become at most 200 ms at 16 kHz (the filter holds back a little).
  EXPECT_LE(samples, 3200u + 160u);
  // 20 chunks of 480 samples are 9600 at 48 kHz, which make 3200 at 16 kHz, plus the 160 already
  // at that rate: 3360 at most. The lower bound of 2000 leaves room for what the filter has not
  // released yet.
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
  // The failed capture keeps its slot, so it still has to be stopped, and that stop succeeds.
  EXPECT_TRUE(controller.microphone_active());
  EXPECT_FALSE(controller.microphone_running());
  ASSERT_TRUE(controller.stop_microphone());
  EXPECT_FALSE(controller.microphone_active());
}

TEST_F(ControllerTest, MicrophoneEventsDuringStartAndStopAreHandled) {
  // These events arrive before start_microphone() has returned, so the controller must be ready to
  // route chunks before it starts the back end.
  mic->during_start.push_back(AudioChunk{pcm_tone(160), 16000, 1});
  mic->during_start.emplace_back(std::in_place_type<audio_engine::capture_error_event>,
                                 audio_engine::capture_error_event{"early"});
  mic->during_stop.emplace_back(std::in_place_type<audio_engine::capture_error_event>,
                                audio_engine::capture_error_event{"late"});
  // An error event during the start is not a failed start: the call still succeeds and the failure
  // shows only in the running state and the broadcast.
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

// A stop that fails must not leave the slot taken, or the microphone could not be started again.
// The second start and stop prove that it is free.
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
    // No filter at all and an empty string are separate cases here, though both select the default
    // output.
    std::optional<std::string_view> filter;
    bool accepted;
  };
  // After trimming, the comparison is exact: upper case, a trailing character or blanks inside the
  // name all lead to a refusal.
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
    // Compared again in the refused branch: an unsupported filter has to be turned down before any
    // back end is built.
    const int built_before = sys->built;
    const auto started = controller.start_system_audio(c.filter);
    if (c.accepted) {
      ASSERT_TRUE(started);
      EXPECT_TRUE(controller.system_audio_active());
      EXPECT_TRUE(controller.system_audio_running());
      // back() is the entry of the latest start, since the script gathers the filters and formats
      // of all the accepted cases.
      EXPECT_TRUE(std::holds_alternative<system_audio::AllSystemAudio>(sys->filters.back()));
      EXPECT_EQ(sys->formats.back().sample_rate, 16000u);
      EXPECT_EQ(sys->formats.back().channels, 1u);
      EXPECT_EQ(sys->formats.back().bits_per_sample, 16u);
      // Frees the slot for the next case, which would otherwise be refused as already running.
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
  // The event carries bytes and no rate. The 16000 on the queued chunk therefore comes from the
  // controller, matching the format it asks the back end for.
  sys->during_start.push_back(system_audio::audio_event{{1, 2, 3, 4}});
  ASSERT_TRUE(controller.start_system_audio(std::nullopt));
  sys->fire(system_audio::audio_event{{5, 6}});
  const auto queued = take_queued(router);
  ASSERT_EQ(queued.size(), 2u);
  // The bytes pass through unconverted and in order of delivery, the chunk from the start first.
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
  // The first stop emptied the slot, so a second one is refused, and the back end is not what
  // decides this.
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
  // The cases share one controller, so the second can start only because the first ended with a
  // stop.
  for (const auto& c : cases) {
    ASSERT_TRUE(controller.start_system_audio(std::nullopt));
    {
      std::lock_guard lock(sys->mutex);
      // Set under the script's mutex and before the event is fired, so the script already counts
      // as ended when the controller reacts.
      sys->ended = true;
    }
    // The flag is already clear when the error reaches a receiver.
    const auto [error, flag_at_receipt] = receive_reading_flag(
        errors, [&] { return controller.system_audio_running(); }, [&] { sys->fire(c.event); });
    EXPECT_FALSE(flag_at_receipt);
    EXPECT_EQ(error, c.expected);
    // The one error was taken by receive_reading_flag(), so anything found here would be a second
    // report of the same end.
    EXPECT_TRUE(take_errors(errors).empty());
    EXPECT_FALSE(controller.system_audio_running());
    EXPECT_TRUE(controller.system_audio_active());
    // Held even though it ended: a new start is refused until the stop.
    EXPECT_EQ(controller.start_system_audio(std::nullopt).error().code,
              "system_audio_already_running");
    // Asking again also shows that a refused start leaves the held slot as it was.
    EXPECT_EQ(controller.start_system_audio(std::nullopt).error().message,
              "System audio capture is already running");
    ASSERT_TRUE(controller.stop_system_audio());
    EXPECT_FALSE(controller.system_audio_active());
    // Stopping a capture that has already ended adds no further report.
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

  // From here on the start works and only the stop fails. As with the microphone, the error is
  // returned and the slot is freed all the same.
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
  // Read after the start, so the back end of the running capture is already included.
  const int built = sys->built;
  const auto sources = controller.list_system_sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 1u);
  EXPECT_EQ(controller.request_system_audio_permission().value(),
            system_audio::PermissionStatus::granted);
  EXPECT_EQ(controller.system_audio_permission(), system_audio::PermissionStatus::granted);
  // Listing, requesting and querying permission each build one back end of their own: three in
  // all. The running capture's back end is not touched, hence no stop is counted.
  EXPECT_EQ(sys->built, built + 3);
  EXPECT_TRUE(controller.system_audio_running());
  EXPECT_EQ(sys->stops, 0);

  sys->permission_request = false;
  sys->permission = system_audio::PermissionStatus::denied;
  // A denied permission is an ordinary value of the result, not an error.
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
  // Replaces the fixture's receiver. Broadcasting to nobody must neither fail nor keep the flags
  // from being cleared.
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
  // Results are reduced to bool because the two inputs report different error types, CaptureError
  // and AppError.
  std::function<bool(AudioController&)> start;
  std::function<bool(AudioController&)> stop;
  // For the microphone this holds only if microphone_running_flag() and microphone_running()
  // agree.
  std::function<bool(AudioController&)> running;
  std::function<bool(AudioController&)> active;
};

const std::vector<input_ops>& both_inputs() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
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
    // Each round needs a gate that is still closed; the one from the previous round has been
    // opened.
    auto gate = std::make_shared<stop_gate>();
    {
      // Locks both mutexes together without risk of deadlock. Both scripts are prepared, though a
      // round starts only one input.
      std::scoped_lock lock(mic->mutex, sys->mutex);
      mic->gate = gate;
      sys->gate = gate;
      mic->during_stop = {audio_engine::capture_error_event{"the old stream failed"}};
    }
    ASSERT_TRUE(input.start(controller));
    bool stopped = false;
    // The stop blocks in the back end until the gate opens, so it needs its own thread. `stopped`
    // is read only after the join.
    std::thread stopper([&] { stopped = input.stop(controller); });
    const bool held = gate->wait_entered(10s);
    // Succeeds only if the controller has freed the slot while the old stop is still held, because
    // the gate opens after this call returns.
    const bool restarted = held && input.start(controller);
    gate->open();
    stopper.join();
    // Checked only after the join: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    ASSERT_TRUE(held);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(input.running(controller));
    EXPECT_TRUE(input.active(controller));
    // With a newer capture in place, the old one's late error is dropped. Without one, an error
    // during a stop is reported, as MicrophoneEventsDuringStartAndStopAreHandled shows.
    EXPECT_TRUE(take_errors(errors).empty());

    {
      std::lock_guard lock(mic->mutex);
      // Otherwise the final stop would deliver the error again, this time with no newer capture to
      // hide it, and the last check would fail.
      mic->during_stop.clear();
    }
    // Runs on the test thread, so it relies on the gate staying open.
    ASSERT_TRUE(input.stop(controller));
    EXPECT_FALSE(input.running(controller));
    EXPECT_FALSE(input.active(controller));
    EXPECT_TRUE(take_errors(errors).empty());
  }
}

TEST(CaptureErrorMappingTest, CarriesTheTextAndTheFixedHint) {
  // The code is passed through as given, the message is the error's own text, and the hint depends
  // only on which of the two functions is used.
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
