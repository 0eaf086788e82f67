/*
 * Exercises MicrophoneCapture against a scripted input layer instead of real audio hardware. The
 * host hands out a device and the device a stream, and all of them share one fake_layer: a test
 * writes its script before calling start, and the fakes record there what was asked of them.
 * Building a stream stores the request with its callbacks, which fire_data and fire_error then
 * call until the stream's destructor drops them, so both need a started source. The last two tests
 * fail one allocation per pass, on a thread picked by name.
 */
#include "audio-engine/capture.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-engine/tests/support/capture_log.hpp"
#include "testing/allocation_fault.hpp"
#include "testing/polling.hpp"
#include "testing/signal_analysis.hpp"

namespace quillora::audio_engine {
namespace {

using namespace std::chrono_literals;
using quillora::testing::allocation_fault;
using quillora::testing::allocation_scope;
using quillora::testing::poll_until;
using testing_support::capture_log;
using testing_support::samples_from_pcm16;

// A scripted audio input layer. The stream's callbacks are fired by the test on a thread of the
// fake layer's own, like the real layer does.
struct fake_layer {
  // Held both while a callback runs and while the stream is torn down, so the two cannot overlap.
  // A callback must therefore not destroy the stream on its own thread, as the destructor takes
  // this mutex too.
  std::mutex mutex;
  std::condition_variable changed;
  // Script.
  bool has_device = true;
  bool throw_on_open = false;
  input_config config{sample_format::f32, 2, 48000};
  std::optional<input_error> config_error;
  std::optional<input_error> build_error;
  std::optional<input_error> play_error;
  bool hold_destruction = false;  // the stream's destructor waits for release_destruction()
  // Observed.
  std::optional<input_stream_request> request;
  // Recorded when the stream is built, to show which thread did it.
  std::string builder_thread_name;
  int streams_alive = 0;
  int streams_destroyed = 0;
  bool destruction_released = false;

  void release_destruction() {
    std::lock_guard lock(mutex);
    destruction_released = true;
    changed.notify_all();
  }

  // Returns false if fewer than count streams were destroyed within the limit. The count is
  // cumulative and never goes down, so an earlier destruction also satisfies the wait.
  bool wait_destroyed(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return streams_destroyed >= count; });
  }

  // On a thread named like the layer's own ("fake-layer-io"), so a test can aim a fault at it.
  void fire_data(input_buffer buffer) {
    // The naming comes first so that each allocation made by the callback counts for an armed
    // fault. The join means the delivery is over when fire_data returns, so a test can check its
    // log without waiting. An exception that left the callback would terminate the test program.
    std::thread([&] {
      pthread_setname_np(pthread_self(), "fake-layer-io");
      std::lock_guard lock(mutex);
      request->on_data(buffer);
    }).join();
  }

  void fire_error(input_error error) {
    std::thread([&] {
      std::lock_guard lock(mutex);
      request->on_error(error);
    }).join();
  }
};

class fake_stream final : public input_stream {
 public:
  explicit fake_stream(std::shared_ptr<fake_layer> layer) : m_layer(std::move(layer)) {}
  ~fake_stream() override {
    // The lock is a local, so it is released before m_layer drops its reference; the mutex is
    // still alive when it is unlocked.
    std::unique_lock lock(m_layer->mutex);
    if (m_layer->hold_destruction) {
      // Waiting gives up the mutex, which lets the test read the counters and call
      // release_destruction meanwhile. The limit of 10 seconds keeps a test that never releases it
      // from hanging.
      m_layer->changed.wait_for(lock, 10s, [&] { return m_layer->destruction_released; });
    }
    m_layer->request.reset();  // the layer drops its callbacks with the stream
    --m_layer->streams_alive;
    ++m_layer->streams_destroyed;
    m_layer->changed.notify_all();
  }
  input_result<void> play() override {
    std::lock_guard lock(m_layer->mutex);
    // By now the stream is built and counted, so unlike a build error this failure leaves a stream
    // that must be destroyed.
    if (m_layer->play_error) {
      return *m_layer->play_error;
    }
    return {};
  }

 private:
  std::shared_ptr<fake_layer> m_layer;
};

class fake_device final : public input_device {
 public:
  explicit fake_device(std::shared_ptr<fake_layer> layer) : m_layer(std::move(layer)) {}
  input_result<input_config> default_input_config() override {
    std::lock_guard lock(m_layer->mutex);
    if (m_layer->config_error) {
      return *m_layer->config_error;
    }
    return m_layer->config;
  }
  // Build errors return before anything is stored or counted. Otherwise the request moves into the
  // layer, where it stays until the stream is destroyed.
  input_result<std::unique_ptr<input_stream>> build_input_stream(
      input_stream_request request) override {
    std::lock_guard lock(m_layer->mutex);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    m_layer->builder_thread_name = name;
    if (m_layer->build_error) {
      return *m_layer->build_error;
    }
    // Allocated before the request is stored and the count raised, so a failed allocation here
    // leaves both untouched. The steps after it must not throw: the stream's destructor would lock
    // the mutex already held here.
    auto stream = std::make_unique<fake_stream>(m_layer);
    m_layer->request = std::move(request);
    ++m_layer->streams_alive;
    return std::unique_ptr<input_stream>(std::move(stream));
  }

 private:
  std::shared_ptr<fake_layer> m_layer;
};

class fake_host final : public audio_input_host {
 public:
  explicit fake_host(std::shared_ptr<fake_layer> layer) : m_layer(std::move(layer)) {}
  std::unique_ptr<input_device> default_input_device() override {
    std::lock_guard lock(m_layer->mutex);
    // Stands for a layer that fails by exception instead of by a null device or an error result.
    if (m_layer->throw_on_open) {
      throw std::runtime_error("layer blew up");
    }
    if (!m_layer->has_device) {
      return nullptr;
    }
    return std::make_unique<fake_device>(m_layer);
  }

 private:
  std::shared_ptr<fake_layer> m_layer;
};

class MicrophoneTest : public ::testing::Test {
 protected:
  // Declared before source, whose initializer passes it to the fake host. The configured rate of
  // 16000 differs from the scripted 48000, so a test can tell which of the two is reported.
  std::shared_ptr<fake_layer> layer = std::make_shared<fake_layer>();
  MicrophoneCapture source{CaptureConfig{4096, 16000, 1}, std::make_shared<fake_host>(layer)};
  capture_log log;
};

TEST_F(MicrophoneTest, ReportsTheConfiguredRateUntilStartedAndTheDeviceRateAfterwards) {
  EXPECT_EQ(source.sample_rate(), 16000u);
  EXPECT_FALSE(source.is_running().value());
  ASSERT_TRUE(source.start(log.callback()));
  EXPECT_EQ(source.sample_rate(), 48000u);
  EXPECT_TRUE(source.is_running().value());
  EXPECT_EQ(layer->builder_thread_name, "quillora-microp");  // Linux keeps 15 characters
  EXPECT_EQ(layer->request->channels, 2u);
  EXPECT_EQ(layer->request->sample_rate, 48000u);
  EXPECT_EQ(layer->request->sample_type, stream_sample_type::f32);
  ASSERT_TRUE(source.stop());
  // Stopping does not bring back the configured 16000; the last device rate stays.
  EXPECT_EQ(source.sample_rate(), 48000u);
  EXPECT_FALSE(source.is_running().value());
}

TEST_F(MicrophoneTest, EachBufferBecomesOneChunkOfTheLeftChannel) {
  ASSERT_TRUE(source.start(log.callback()));
  std::vector<float> stereo;
  for (int i = 0; i < 480; ++i) {
    // Dividing by 1024 is exact in a float, and scaling by 32768 then gives i * 32 with no
    // rounding: i = 479 becomes 15328. A right sample that slipped in would show up as -24576.
    stereo.push_back(static_cast<float>(i) / 1024.0f);  // left
    stereo.push_back(-0.75f);                           // right, never read
  }
  layer->fire_data(std::span<const float>(stereo));
  // A buffer that converts to no sample (half a frame) delivers nothing.
  const std::vector<float> half{0.5f};
  layer->fire_data(std::span<const float>(half));
  ASSERT_TRUE(source.stop());

  ASSERT_EQ(log.chunks.size(), 1u);
  const auto& chunk = log.chunks[0];
  // 480 frames, one channel kept, two bytes per sample: 960 bytes.
  EXPECT_EQ(chunk.bytes.size(), 960u);
  EXPECT_EQ(chunk.sample_rate, 48000u);
  EXPECT_EQ(chunk.channels, 1u);
  const auto samples = samples_from_pcm16(chunk.bytes);
  for (int i = 0; i < 480; ++i) {
    ASSERT_EQ(samples[i], i * 32) << i;
  }
}

TEST_F(MicrophoneTest, IntegerDevicesUseTheirOwnConversion) {
  layer->config = input_config{sample_format::u16, 1, 44100};
  ASSERT_TRUE(source.start(log.callback()));
  EXPECT_EQ(layer->request->sample_type, stream_sample_type::u16);
  const std::vector<std::uint16_t> u16{0, 32768, 65535};
  layer->fire_data(std::span<const std::uint16_t>(u16));
  ASSERT_TRUE(source.stop());

  // The script can be changed here because the source is stopped; the next start asks the device
  // for its configuration again.
  layer->config = input_config{sample_format::i16, 3, 8000};
  ASSERT_TRUE(source.start(log.callback()));
  EXPECT_EQ(source.sample_rate(), 8000u);
  // Three channels make the frames {-5, 1, 2} and {300, 4, 5}, so the first channel is -5, 300.
  const std::vector<std::int16_t> i16{-5, 1, 2, 300, 4, 5};
  layer->fire_data(std::span<const std::int16_t>(i16));
  ASSERT_TRUE(source.stop());

  ASSERT_EQ(log.chunks.size(), 2u);
  EXPECT_EQ(samples_from_pcm16(log.chunks[0].bytes), (std::vector<std::int16_t>{-32768, 0, 32767}));
  EXPECT_EQ(log.chunks[0].sample_rate, 44100u);
  EXPECT_EQ(samples_from_pcm16(log.chunks[1].bytes), (std::vector<std::int16_t>{-5, 300}));
}

TEST_F(MicrophoneTest, NoInputDeviceIsDeviceNotFoundAndTheSourceStaysStartable) {
  layer->has_device = false;
  const auto failed = source.start(log.callback());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CaptureError::device_not_found("default input device"));
  EXPECT_EQ(failed.error().text(), "Device not found: default input device");
  EXPECT_FALSE(source.is_running().value());
  // A failed start must not touch the reported rate, which is still the configured one.
  EXPECT_EQ(source.sample_rate(), 16000u);

  layer->has_device = true;
  ASSERT_TRUE(source.start(log.callback()));
  ASSERT_TRUE(source.stop());
}

TEST_F(MicrophoneTest, StartFailuresReportTheLayerAndLeaveNothingRunning) {
  // One way for start to fail. The script sets up a fresh layer, text is the whole expected
  // message, and streams_built is how many streams existed before the failure, each of which must
  // also be destroyed.
  struct failure_case {
    const char* name;
    std::function<void(fake_layer&)> script;
    std::string text;
    int streams_built;
  };
  const std::vector<failure_case> cases = {
      {"f64 format",
       [](fake_layer& l) {
         l.config = input_config{sample_format::f64, 2, 48000};
       },
       "Configuration error: unsupported input sample format: f64", 0},
      {"i32 format",
       [](fake_layer& l) {
         l.config = input_config{sample_format::i32, 1, 48000};
       },
       "Configuration error: unsupported input sample format: i32", 0},
      {"zero channels",
       [](fake_layer& l) {
         l.config = input_config{sample_format::f32, 0, 48000};
       },
       "Configuration error: input device reported zero channels", 0},
      {"configuration gone", [](fake_layer& l) { l.config_error = device_gone_error(); },
       "Configuration error: The requested device is no longer available. For example, it has been "
       "unplugged.",
       0},
      {"configuration unsupported",
       [](fake_layer& l) { l.config_error = stream_type_not_supported_error(); },
       "Configuration error: The requested stream type is not supported by the device.", 0},
      {"build refused", [](fake_layer& l) { l.build_error = stream_config_not_supported_error(); },
       "Stream error: The requested stream configuration is not supported by the device.", 0},
      {"build backend",
       [](fake_layer& l) { l.build_error = backend_specific_error("Connection refused"); },
       "Stream error: A backend-specific error has occurred: Connection refused", 0},
      {"play gone", [](fake_layer& l) { l.play_error = play_device_gone_error(); },
       "Stream error: the device associated with the stream is no longer available", 1},
      {"layer ends the worker", [](fake_layer& l) { l.throw_on_open = true; },
       "Stream error: microphone startup worker exited: receiving on a closed channel", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer and source per case, so one script cannot affect the next. The log is shared,
    // and must still be empty after the last case.
    auto l = std::make_shared<fake_layer>();
    c.script(*l);
    MicrophoneCapture mic(CaptureConfig{}, std::make_shared<fake_host>(l));
    const auto started = mic.start(log.callback());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.text);
    EXPECT_FALSE(mic.is_running().value());
    EXPECT_EQ(mic.sample_rate(), 16000u);
    // Read straight after start without waiting, so a stream that failed to play must be gone
    // before start returns its error.
    EXPECT_EQ(l->streams_destroyed, c.streams_built);
    EXPECT_EQ(l->streams_alive, 0);
    EXPECT_EQ(mic.stop().error(), CaptureError::not_running());
  }
  EXPECT_TRUE(log.chunks.empty());
  EXPECT_TRUE(log.errors.empty());
}

TEST_F(MicrophoneTest, StreamErrorIsAnEventAndTheSourceKeepsRunningUntilStopped) {
  ASSERT_TRUE(source.start(log.callback()));
  layer->fire_error(device_gone_error());
  // The error reaches the callback as an event only; the source still counts as running and needs
  // its stop.
  EXPECT_TRUE(source.is_running().value());
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0],
            "The requested device is no longer available. For example, it has been unplugged.");
  ASSERT_TRUE(source.stop());
  // When stop returns, the stream is gone with its callbacks.
  EXPECT_EQ(layer->streams_destroyed, 1);
  EXPECT_FALSE(layer->request.has_value());
  const auto again = source.stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Capture not running");
}

TEST_F(MicrophoneTest, SecondStartIsRefusedAndItsCallbackReleasedUncalled) {
  ASSERT_TRUE(source.start(log.callback()));
  auto token = std::make_shared<int>(0);
  bool called = false;
  const auto refused = source.start([token, &called](CaptureEvent) { called = true; });
  EXPECT_EQ(refused.error(), CaptureError::already_running());
  // Only the test's own reference is left, so the refused callback was destroyed and not kept for
  // later.
  EXPECT_EQ(token.use_count(), 1);
  std::vector<float> one{0.1f, 0.2f};
  layer->fire_data(std::span<const float>(one));
  EXPECT_FALSE(called);
  // One stereo frame gives one chunk, and it goes to the first callback, which the refused start
  // did not replace.
  EXPECT_EQ(log.chunks.size(), 1u);
  ASSERT_TRUE(source.stop());
}

TEST_F(MicrophoneTest, RestartAfterStopBuildsANewStream) {
  ASSERT_TRUE(source.start(log.callback()));
  ASSERT_TRUE(source.stop());
  layer->config = input_config{sample_format::f32, 1, 96000};
  ASSERT_TRUE(source.start(log.callback()));
  // The new rate shows that the second start did not reuse the first configuration.
  EXPECT_EQ(source.sample_rate(), 96000u);
  ASSERT_TRUE(source.stop());
  EXPECT_EQ(layer->streams_destroyed, 2);
}

// Leaves the scope with the stream's destructor held. If the source waited for its worker, it
// would block until the fake's 10 second limit ran out, and the count of destroyed streams would
// then be 1 instead of 0.
TEST(MicrophoneDestructionTest, DestroyingAStartedSourceDoesNotWaitForTheWorker) {
  auto layer = std::make_shared<fake_layer>();
  layer->hold_destruction = true;
  auto token = std::make_shared<int>(0);
  {
    MicrophoneCapture mic(CaptureConfig{}, std::make_shared<fake_host>(layer));
    ASSERT_TRUE(mic.start([token](CaptureEvent) {}));
  }
  // The worker is still destroying the stream (held by the fake layer), yet the source is gone.
  {
    std::lock_guard lock(layer->mutex);
    EXPECT_EQ(layer->streams_destroyed, 0);
  }
  layer->release_destruction();
  ASSERT_TRUE(layer->wait_destroyed(1, 10s));
  // The callback goes with the stream; give the worker a moment to finish releasing it.
  poll_until(
      1s, [&] { return token.use_count() == 1; }, 2ms);
  EXPECT_EQ(token.use_count(), 1);
}

// Every allocation of the data callback in turn fails (the conversion's, and the receiver's own):
// the stream's delivery ends with one Error event and later buffers are dropped; the source stays
// running until it is stopped, as after any stream error.
TEST(MicrophoneAllocationTest, AFailingAllocationInTheDataCallbackEndsTheCaptureWithOneError) {
  const std::vector<float> frames = {0.5f, 0.0f, -0.5f, 0.0f, 0.25f, 0.0f};
  bool fired_once = false;
  for (std::uint64_t n = 1; n <= 100; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto layer = std::make_shared<fake_layer>();
    capture_log log;
    MicrophoneCapture mic(CaptureConfig{}, std::make_shared<fake_host>(layer));
    ASSERT_TRUE(mic.start(log.callback()));
    // Armed after start, so only the delivery threads are counted. Each buffer gets a new thread
    // of the same name, and the count runs on across all three.
    allocation_fault::arm(n, allocation_scope::named_threads, "fake-layer-io");
    // Three buffers, so that a fault in the first or second leaves later ones that must be
    // dropped.
    for (int i = 0; i < 3; ++i) {
      layer->fire_data(std::span<const float>(frames));
    }
    allocation_fault::disarm();
    const bool fired = allocation_fault::fired();
    EXPECT_TRUE(mic.is_running().value());
    ASSERT_TRUE(mic.stop());
    std::lock_guard lock(log.mutex);
    // No fault fired, so n is past the last allocation and this pass must look like a normal
    // capture. The fired_once check keeps the sweep from passing without a single injected
    // failure.
    if (!fired) {
      EXPECT_EQ(log.chunks.size(), 3u);
      EXPECT_TRUE(log.errors.empty());
      EXPECT_TRUE(fired_once);  // the sweep went past every allocation of three buffers
      break;
    }
    fired_once = true;
    EXPECT_EQ(log.errors, (std::vector<std::string>{"Microphone capture failed: out of memory"}));
    EXPECT_EQ(log.chunks_at_first_error, log.chunks.size());  // nothing after the error
  }
}

// Every allocation of the worker that opens the stream in turn fails: each start either succeeds
// or reports an error, and nothing is left running.
TEST(MicrophoneAllocationTest, AFailingAllocationOnTheWorkerFailsOnlyThatStart) {
  bool fired_once = false;
  for (std::uint64_t n = 1; n <= 100; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto layer = std::make_shared<fake_layer>();
    capture_log log;
    MicrophoneCapture mic(CaptureConfig{}, std::make_shared<fake_host>(layer));
    // Armed before start, because the worker does its opening work during that call. The name is
    // the 15 characters Linux keeps, or the fault would match no thread.
    allocation_fault::arm(n, allocation_scope::named_threads, "quillora-microp");
    const auto started = mic.start(log.callback());
    allocation_fault::disarm();
    const bool fired = allocation_fault::fired();
    // Both outcomes are allowed when a fault fired; what matters is that a started source can be
    // stopped and a failed one holds no stream.
    if (started) {
      ASSERT_TRUE(mic.stop());
    } else {
      EXPECT_FALSE(mic.is_running().value());
      EXPECT_EQ(layer->streams_alive, 0);
    }
    if (!fired) {
      EXPECT_TRUE(started);
      EXPECT_TRUE(fired_once);
      break;
    }
    fired_once = true;
  }
}

}  // namespace
}  // namespace quillora::audio_engine
