/*
 * Drives ShellRuntime through its sign-in check, its usage and speech-to-text hooks, and the start
 * and stop of a capture, with the outcomes scripted by the test. Audio fired at a fake source
 * travels through the controller, the router and the feed task, and is looked for in the fake
 * transport. A start cannot finish until its connection attempt is answered, so tests launch it in
 * the background, wait for the attempt, resolve it and then collect the result. After a stop or a
 * failed start they look for the same leftovers: an active source, a task in the slot, a router
 * still open.
 */
#include "backend/app_shell/shell_runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/audio/audio_mixer.hpp"
#include "backend/runtime/notify.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_sources.hpp"
#include "testing/fake_usage.hpp"
#include "testing/manager_fixture.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
using audio::InputKind;
using audio::testing_support::CaptureError;
using audio::testing_support::fake_microphone;
using audio::testing_support::fake_system_audio;
using audio::testing_support::mic_script;
using audio::testing_support::system_script;
using audio::testing_support::SystemAudioError;
using error::AppError;
using stt::testing_support::fake_transport;
using stt::testing_support::k_settle_limit;

using inputs = std::vector<InputKind>;
using capture_outcome = app_result<inputs>;

// A chunk of 640 equal bytes. The fill value is its signature, by which a test recognises it at
// the provider's end.
std::vector<std::uint8_t> shell_pcm(std::uint8_t fill) {
  return std::vector<std::uint8_t>(640, fill);
}

// A connection whose audio sends never complete (the provider stopped reading); everything else
// goes to a scripted transport.
class stalled_send_transport final : public stt::SttTransport {
 public:
  explicit stalled_send_transport(std::shared_ptr<fake_transport> inner)
      : m_inner(std::move(inner)) {}

  boost::asio::awaitable<boost::system::result<void, AppError>> send_audio(
      std::vector<std::uint8_t>) override {
    // Counted before the wait, so a test can tell that the feed task is now inside the send.
    ++m_sends;
    // Nothing notifies m_never, so this wait lasts until the task around it is cancelled.
    auto registration = m_never.register_wait();
    co_await registration.wait();
    co_return boost::system::result<void, AppError>{};
  }
  boost::asio::awaitable<boost::system::result<void, AppError>> finalize() override {
    return m_inner->finalize();
  }
  boost::asio::awaitable<boost::system::result<void, AppError>> keepalive() override {
    return m_inner->keepalive();
  }
  boost::asio::awaitable<boost::system::result<void, AppError>> close() override {
    return m_inner->close();
  }
  boost::asio::awaitable<std::optional<stt::SttTransportEvent>> next_event() override {
    return m_inner->next_event();
  }

  // Atomic because the test polls it while the feed task may be running on another thread.
  std::atomic<int> m_sends{0};

 private:
  std::shared_ptr<fake_transport> m_inner;
  runtime::notify m_never;
};

// The runtime over the real audio controller with scripted sources, the real speech-to-text
// manager with a scripted connector (from the manager's fixture), a scripted sign-in and usage.
class ShellRuntimeTest : public stt::testing_support::ManagerFixture {
 protected:
  // Built in the body and not as a member initializer: parts() reads members that have to be
  // initialised first.
  ShellRuntimeTest() { m_runtime = std::make_shared<ShellRuntime>(parts()); }

  void TearDown() override {
    // Also runs after tests that have already stopped the capture, since a stop with nothing
    // running succeeds. It comes before the base fixture's teardown because the feed task uses
    // that fixture's manager and clock.
    if (m_runtime) {
      (void)run(m_runtime->stop_capture());
    }
    m_runtime.reset();
    ManagerFixture::TearDown();
  }

  // Every call hands out the same shared objects. A test can therefore blank one field and build
  // another runtime over the same controller, manager and slot.
  shell_runtime_parts parts() {
    shell_runtime_parts p;
    p.relay_url = "https://relay.quillora.invalid";
    // The controller is built on m_router as well, and router_closed() receives from it, so a
    // close by the runtime has to be visible through the fixture's own member.
    p.router = m_router;
    p.audio = m_controller;
    p.stt = m_manager;
    p.feed_task = m_slot;
    p.usage = m_usage;
    p.device_auth = m_device;
    return p;
  }

  // A fresh key, then start_capture; its one attempt is checked for 16000 Hz and resolved with
  // `outcome` (a new transport when none is given).
  capture_outcome capture(std::optional<AppError> refusal = std::nullopt) {
    EXPECT_TRUE(keyed_start());
    // Read before the start, so it is the index of the attempt about to be made. On a test's
    // second capture the count is 1: the wait is for 2 attempts, and attempt(1) is the one
    // resolved.
    const std::size_t attempt = m_connector->attempt_count();
    // Launched without waiting. The start needs the answer given below, so waiting for it here
    // would never end.
    auto pending = start(m_runtime->start_capture());
    EXPECT_TRUE(m_connector->wait_for_attempts(attempt + 1, k_settle_limit));
    EXPECT_EQ(m_connector->attempt(attempt).sample_rate, 16000u);
    if (refusal) {
      m_connector->resolve(attempt, *refusal);
    } else {
      // Replaced on each successful capture, so expect_feeds looks at the newest connection. A
      // refused one leaves the earlier transport in place.
      m_transport = new_transport();
      m_connector->resolve(attempt, m_transport);
    }
    EXPECT_EQ(pending.wait_for(k_settle_limit), std::future_status::ready);
    return pending.get();
  }

  // A chunk from a live capture reaches the provider through the feed task.
  void expect_feeds(InputKind via, std::uint8_t fill) {
    ASSERT_TRUE(m_transport);
    // The count before firing keeps an earlier chunk from passing for this one.
    const std::size_t before = m_transport->audio().size();
    // Past the mixer's hold since any earlier chunk: the other input counts as quiet, so this
    // chunk goes out alone and unchanged instead of waiting to be mixed.
    m_clock->advance(2 * audio::audio_mixer::k_hold);
    if (via == InputKind::microphone) {
      m_mic->fire(audio_engine::AudioChunk{shell_pcm(fill), 16000, 1});
    } else {
      m_sys->fire(system_audio::audio_event{shell_pcm(fill)});
    }
    ASSERT_TRUE(quillora::testing::poll_until(
        k_settle_limit, [&] { return m_transport->audio().size() > before; }, 1ms));
    EXPECT_EQ(m_transport->audio().back(), shell_pcm(fill));
  }

  void start_system_audio() { ASSERT_TRUE(m_controller->start_system_audio(std::nullopt)); }

  // Closed and drained: a receive ends at once with nothing. Only while no feed task runs.
  bool router_closed() {
    namespace asio = boost::asio;
    // A private context polled by hand: the receive runs as far as it can without blocking the
    // test, and a pending one shows up as a future that is not ready.
    asio::io_context io;
    asio::cancellation_signal signal;
    auto next = asio::co_spawn(io, m_router.recv(),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io.poll();
    if (next.wait_for(0s) != std::future_status::ready) {
      // The router is open and the receive is waiting. It is cancelled and run to its end, so that
      // it does not stay behind as a consumer and take a later chunk.
      signal.emit(asio::cancellation_type::terminal);
      // A context that has run out of work counts as stopped, and poll() does nothing on it until
      // it is restarted.
      io.restart();
      io.poll();
      return false;
    }
    // A receive that ends with a chunk also means "not closed and drained". That chunk is then
    // used up.
    return !next.get().has_value();
  }

  bool slot_empty() {
    // Only tries the lock: if someone still holds the slot, the answer is false and the test does
    // not block.
    auto guard = m_slot->lock.try_lock();
    return guard && !m_slot->task.has_value();
  }

  std::shared_ptr<mic_script> m_mic = [] {
    auto s = std::make_shared<mic_script>();
    s->rate = 48000;  // the device's own rate, never what the provider is told
    return s;
  }();
  std::shared_ptr<system_script> m_sys = std::make_shared<system_script>();
  audio::AudioRouter m_router{128};
  // The factories hold shares of the scripts, so each source made by a later start follows the
  // same script the test edits. The scripts and the router are declared above because members are
  // initialised in that order.
  std::shared_ptr<audio::AudioController> m_controller = std::make_shared<audio::AudioController>(
      m_router, [m = m_mic] { return std::make_unique<fake_microphone>(m); },
      [s = m_sys] { return std::make_unique<fake_system_audio>(s); });
  std::shared_ptr<feed_task_slot> m_slot = std::make_shared<feed_task_slot>();
  std::shared_ptr<quillora::testing::fake_usage> m_usage =
      std::make_shared<quillora::testing::fake_usage>();
  std::shared_ptr<quillora::testing::fake_device_session> m_device =
      std::make_shared<quillora::testing::fake_device_session>();
  std::shared_ptr<ShellRuntime> m_runtime;
  std::shared_ptr<fake_transport> m_transport;
};

// ---- sign-in ----

TEST_F(ShellRuntimeTest, RequireDeviceAuthAnswersForEachSignInState) {
  enum class sign_in { signed_in, not_configured, signed_out, network_failure };
  struct sign_in_case {
    const char* name;
    sign_in state;
    std::optional<AppError> expected;
  };
  const std::vector<sign_in_case> cases{
      {"signed in", sign_in::signed_in, std::nullopt},
      {"no sign-in configured", sign_in::not_configured,
       AppError::create("authentication_required", "auth", "Device authentication is unavailable",
                        false)},
      {"signed out", sign_in::signed_out,
       AppError::create("authentication_required", "auth", "Sign in before starting a session",
                        false)},
      {"refresh failed on the network", sign_in::network_failure,
       AppError::create("network_error", "auth", "Network request failed", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one device session, so each begins by undoing the sign-out a round before
    // it may have left.
    m_device->sign_in("token-1");
    auto p = parts();
    switch (c.state) {
      case sign_in::signed_in:
        break;
      case sign_in::not_configured:
        p.device_auth = nullptr;
        break;
      case sign_in::signed_out:
        m_device->sign_out();
        break;
      case sign_in::network_failure:
        m_device->fail_with({"network_error", "Network request failed", std::nullopt});
        break;
    }
    // The parts are taken when a runtime is built, so each sign-in state gets a runtime of its
    // own.
    m_runtime = std::make_shared<ShellRuntime>(std::move(p));
    auto answer = run(m_runtime->require_device_auth());
    if (c.expected) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.expected);
    } else {
      EXPECT_TRUE(answer);
    }
  }
  // Without a sign-in configured nothing is asked of it.
  EXPECT_EQ(m_device->token_requests(), 3u);
}

// ---- the usage hooks ----

TEST_F(ShellRuntimeTest, UsageHooksRunTheLeaseAndMapItsErrors) {
  EXPECT_TRUE(run(m_runtime->set_tts_enabled(true)));
  EXPECT_TRUE(run(m_runtime->set_tts_enabled(false)));
  m_usage->set_lease_version(9);
  EXPECT_EQ(run(m_runtime->prepare_usage()).value(), 9u);
  EXPECT_TRUE(run(m_runtime->activate_usage()));
  EXPECT_TRUE(run(m_runtime->stop_usage()));
  // Exactly the lease's three operations, in call order. The two speech switches above add nothing
  // to the list.
  EXPECT_EQ(m_usage->operations(), (std::vector<std::string>{"prepare", "activate", "stop"}));

  // Each failure is the usage service's own code and message, recoverable only for the network.
  m_usage->fail_next("prepare", {"network_error", "No route to the usage service", std::nullopt});
  // A failure that carries an HTTP status, unlike its neighbours. The status does not appear in
  // the mapped error, and the error is not recoverable.
  m_usage->fail_next("activate", {"usage_exhausted", "Available usage is exhausted", 402});
  m_usage->fail_next("stop", {"lease_not_prepared", "Usage lease is not prepared", std::nullopt});
  EXPECT_EQ(run(m_runtime->prepare_usage()).error(),
            AppError::create("network_error", "usage", "No route to the usage service", true,
                             "Sign in and start a new session"));
  EXPECT_EQ(run(m_runtime->activate_usage()).error(),
            AppError::create("usage_exhausted", "usage", "Available usage is exhausted", false,
                             "Sign in and start a new session"));
  EXPECT_EQ(run(m_runtime->stop_usage()).error(),
            AppError::create("lease_not_prepared", "usage", "Usage lease is not prepared", false,
                             "Sign in and start a new session"));

  // Without a usage manager the three hooks that need one fail alike, with the session's own
  // text; why usage is missing (the stored reason) is for the usage commands to tell.
  auto p = parts();
  p.usage = nullptr;
  m_runtime = std::make_shared<ShellRuntime>(p);
  const auto unavailable =
      AppError::create("invalid_configuration", "usage", "Edge usage is unavailable", false,
                       "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL");
  EXPECT_EQ(run(m_runtime->prepare_usage()).error(), unavailable);
  EXPECT_EQ(run(m_runtime->activate_usage()).error(), unavailable);
  EXPECT_EQ(run(m_runtime->connect_stt(default_settings())).error(), unavailable);
  // Stopping succeeds where the other hooks fail: with no usage there is no lease to end, and a
  // session must still be able to finish.
  EXPECT_TRUE(run(m_runtime->stop_usage()));
}

TEST_F(ShellRuntimeTest, SttHooksReachTheManager) {
  EXPECT_EQ(run(m_runtime->stt_ready()), stt::SttConnectionState::disconnected);
  // capture() is used here for the connection it makes. The test does not stop the capture itself;
  // TearDown does.
  ASSERT_TRUE(capture());
  EXPECT_EQ(run(m_runtime->stt_ready()), stt::SttConnectionState::connected);
  EXPECT_TRUE(run(m_runtime->stop_stt()));
  EXPECT_EQ(run(m_runtime->stt_ready()), stt::SttConnectionState::disconnected);
}

// ---- start_capture: which inputs feed the session ----

struct inputs_case {
  const char* name;
  bool microphone_works;
  bool system_running;
  // In the order start_capture reports them, the microphone first.
  inputs expected;
};

class ShellRuntimeInputsTest : public ShellRuntimeTest,
                               public ::testing::WithParamInterface<inputs_case> {};

TEST_P(ShellRuntimeInputsTest, ReportsTheLiveInputsAndConnectsAt16000) {
  const auto& c = GetParam();
  // A microphone that cannot start does not fail the capture while system audio is running; the
  // inputs reported then leave it out.
  if (!c.microphone_works) {
    m_mic->start_error = CaptureError::device_not_found("no input device");
  }
  // System audio is started by its own command beforehand. The capture only finds it running.
  if (c.system_running) {
    start_system_audio();
  }
  auto started = capture();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, c.expected);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    // Each input gets its own fill, 10 for the first and 11 for the second, so a chunk from one
    // cannot be taken for the other's.
    expect_feeds(c.expected[i], static_cast<std::uint8_t>(10 + i));
  }

  EXPECT_TRUE(run(m_runtime->stop_capture()));
  EXPECT_FALSE(m_controller->microphone_active());
  // An ordinary stop ends system audio too, although another command started it. A refused start,
  // tested below, leaves it running.
  EXPECT_FALSE(m_controller->system_audio_active());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(router_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ShellRuntimeInputsTest,
    ::testing::Values(
        inputs_case{"MicrophoneAlone", true, false, {InputKind::microphone}},
        inputs_case{"MicrophoneAndSystem", true, true, {InputKind::microphone, InputKind::system}},
        inputs_case{"SystemAlone", false, true, {InputKind::system}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- start_capture: every failure cleans up, and the next start works ----

enum class start_failure { no_input, provider_refuses_microphone, provider_refuses_system };

struct failure_case {
  const char* name;
  start_failure failure;
};

class ShellRuntimeStartFailureTest : public ShellRuntimeTest,
                                     public ::testing::WithParamInterface<failure_case> {};

TEST_P(ShellRuntimeStartFailureTest, LeavesNothingRunningAndTheNextStartFeedsAudio) {
  const auto refusal = AppError::create("stt_connect_failed", "stt", "provider refused", true);
  capture_outcome failed;
  switch (GetParam().failure) {
    case start_failure::no_input: {
      m_mic->start_error = CaptureError::device_not_found("no input device");
      // Run directly and not through capture(), which waits for a connection attempt. With no
      // input at all the start must fail before it makes one.
      failed = run(m_runtime->start_capture());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(),
                AppError::create("microphone_start_failed", "audio",
                                 CaptureError::device_not_found("no input device").text(), true,
                                 "Check microphone permission and audio devices"));
      // Confirms the order inside the start: inputs are settled before the provider is contacted.
      EXPECT_EQ(m_connector->attempt_count(), 0u);
      break;
    }
    case start_failure::provider_refuses_microphone:
      failed = capture(refusal);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), refusal);
      {
        std::lock_guard lock(m_mic->mutex);
        // The microphone was already running when the provider refused, so the failed start has to
        // stop it, and exactly once.
        EXPECT_EQ(m_mic->stops, 1);
      }
      break;
    case start_failure::provider_refuses_system:
      // With the microphone broken, system audio is the only input, so the start gets as far as
      // the provider without owning any source.
      m_mic->start_error = CaptureError::device_not_found("no input device");
      start_system_audio();
      failed = capture(refusal);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), refusal);
      EXPECT_TRUE(m_controller->system_audio_active());  // started by its own command; kept
      break;
  }
  EXPECT_FALSE(m_controller->microphone_active());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(router_closed());

  // The next session.
  {
    std::lock_guard lock(m_mic->mutex);
    // Clears the scripted failure, so the next start finds a working microphone whichever case
    // came before.
    m_mic->start_error.reset();
  }
  auto again = capture();
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_FALSE(again->empty());
  // Only the first input is compared: after the refused system case, system audio is still running
  // and is reported as a second one.
  EXPECT_EQ(again->front(), InputKind::microphone);
  expect_feeds(InputKind::microphone, 42);
  EXPECT_TRUE(run(m_runtime->stop_capture()));
}

INSTANTIATE_TEST_SUITE_P(Failures, ShellRuntimeStartFailureTest,
                         ::testing::Values(failure_case{"NoInput", start_failure::no_input},
                                           failure_case{"ProviderRefusesMicrophone",
                                                        start_failure::provider_refuses_microphone},
                                           failure_case{"ProviderRefusesSystem",
                                                        start_failure::provider_refuses_system}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that was never stopped leaves its feed task in the slot; the next start must not keep it
// as a second consumer of the reopened router.
TEST_F(ShellRuntimeTest, ARepeatedStartLeavesOneFeedTask) {
  ASSERT_TRUE(capture());
  // The receive task is one of the shares counted below, so the count is taken once the transport
  // reports that it is idle.
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return m_transport->idle(); }, 1ms));
  // The fixture's share, the runtime's, the feed task's and the idle receive task's. The connect
  // step may still hold a share for a moment after the transport went idle, so the count is
  // waited for, not read once.
  constexpr long one_feed = 4;
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return m_manager.use_count() == one_feed; }, 1ms))
      << m_manager.use_count() << " shares before the second start, not " << one_feed;
  // Stops the source behind the runtime's back. The feed task stays in the slot and the router
  // stays open, which is the state the second start has to deal with.
  ASSERT_TRUE(m_controller->stop_microphone());  // the capture ended without stop_capture
  ASSERT_TRUE(capture());
  // An old feed task that was kept would hold a fifth share. The count may pass 4 while the tasks
  // change over, so it is given time to settle.
  EXPECT_TRUE(quillora::testing::poll_until(
      5s, [&] { return m_manager.use_count() == one_feed; }, 1ms))
      << m_manager.use_count() << " shares, not " << one_feed;
  // The count alone would not show that the remaining task works, so a chunk is sent through it.
  expect_feeds(InputKind::microphone, 5);
}

// ---- stop_capture ----

struct stop_case {
  const char* name;
  bool system_stop_fails;
  bool microphone_stop_fails;
  // The code of the error that stop_capture should return; empty when the stop should succeed.
  std::optional<std::string> expected_code;
};

class ShellRuntimeStopTest : public ShellRuntimeTest,
                             public ::testing::WithParamInterface<stop_case> {};

// When both sources fail, the system audio error is the one reported, and the microphone's is seen
// only when it fails alone.
TEST_P(ShellRuntimeStopTest, StopsBothSourcesAndReportsTheFirstError) {
  const auto& c = GetParam();
  start_system_audio();
  ASSERT_TRUE(capture());
  {
    // The failures are scripted once both sources are running. The fakes use the same scripts,
    // hence the lock.
    std::lock_guard lock(m_sys->mutex);
    if (c.system_stop_fails) {
      m_sys->stop_error = SystemAudioError::platform("loopback device vanished");
    }
  }
  {
    std::lock_guard lock(m_mic->mutex);
    if (c.microphone_stop_fails) {
      m_mic->stop_error = CaptureError::stream("stream broke");
    }
  }
  auto stopped = run(m_runtime->stop_capture());
  if (c.expected_code) {
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, *c.expected_code);
  } else {
    EXPECT_TRUE(stopped);
  }
  {
    std::lock_guard lock(m_mic->mutex);
    // One stop in every case: an error from system audio must not keep the microphone from being
    // stopped.
    EXPECT_EQ(m_mic->stops, 1);
  }
  {
    std::lock_guard lock(m_sys->mutex);
    EXPECT_EQ(m_sys->stops, 1);
  }
  // Both sources count as inactive even when their stop reported an error, so a failed stop does
  // not block the next start.
  EXPECT_FALSE(m_controller->microphone_active());
  EXPECT_FALSE(m_controller->system_audio_active());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(router_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ShellRuntimeStopTest,
    ::testing::Values(stop_case{"BothSucceed", false, false, std::nullopt},
                      stop_case{"BothFail", true, true, "system_audio_stop_failed"},
                      stop_case{"MicrophoneFails", false, true, "microphone_stop_failed"},
                      stop_case{"SystemFails", true, false, "system_audio_stop_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellRuntimeTest, StopWithNothingRunningClosesTheRouterAndSucceeds) {
  // The router starts out open. This also shows that router_closed() can answer false, which gives
  // the later true its meaning.
  EXPECT_FALSE(router_closed());
  EXPECT_TRUE(run(m_runtime->stop_capture()));
  EXPECT_TRUE(router_closed());
  EXPECT_TRUE(slot_empty());
}

// A provider that stopped reading holds the feed task inside a send; the stop gives up on it at
// its limit instead of waiting for ever.
TEST_F(ShellRuntimeTest, StopAbortsAFeedTaskStuckInASend) {
  ASSERT_TRUE(keyed_start());
  auto pending = start(m_runtime->start_capture());
  ASSERT_TRUE(m_connector->wait_for_attempts(1, k_settle_limit));
  // The start is written out here because capture() would install its own transport, and this test
  // needs one whose sends hang.
  auto stalled = std::make_shared<stalled_send_transport>(new_transport());
  m_connector->resolve(0, stalled);
  ASSERT_EQ(pending.wait_for(k_settle_limit), std::future_status::ready);
  ASSERT_TRUE(pending.get());
  m_mic->fire(audio_engine::AudioChunk{shell_pcm(7), 16000, 1});
  // Waits until the task is really inside the send. A stop that came earlier could find it idle
  // and end it the normal way, without reaching the limit.
  ASSERT_TRUE(quillora::testing::poll_until(
      k_settle_limit, [&] { return stalled->m_sends.load() == 1; }, 1ms));

  auto stopping = start(m_runtime->stop_capture());
  // The stop must be asleep on the manual clock before time is advanced. Otherwise the advance
  // would pass before the sleep began, and the stop would wait for a moment that does not come.
  wait_for_sleepers(1);
  // Still pending with the limit not yet reached: the stop gives the feed task its full time to
  // drain.
  EXPECT_NE(stopping.wait_for(0ms), std::future_status::ready);
  m_clock->advance(k_feed_drain_limit);
  ASSERT_EQ(stopping.wait_for(k_settle_limit), std::future_status::ready);
  // Giving up on the stuck send is not an error of the stop, because both sources were stopped
  // properly.
  EXPECT_TRUE(stopping.get());
  EXPECT_TRUE(slot_empty());
}

}  // namespace
}  // namespace quillora::app_shell
