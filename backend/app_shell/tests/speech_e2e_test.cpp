// A session with speech on, end to end through the command layer, everything over TLS on
// 127.0.0.1: the program's own device sign-in (its credential in the private desktop's
// gnome-keyring) and usage metering against the fake hosted functions, the relay's temporary key
// and its speech socket on the one origin of the relay fake, the provider from the fake provider,
// and the event bridges the program spawns sending to the headless shell's windows. The
// provider's one final line is translated; its translation goes to the relay on the lease's
// text-to-speech proof, and the clip the relay streams back as raw PCM reaches the audio page.
//
// The audio page is a stand-in that does what the real one does through the same doors: it
// registers its message channel with `register_audio_player`, plays every clip it is sent, in
// order, into a private PulseAudio server's null sink (with paplay, as a child process started and
// stopped by its pid), and acknowledges each with `audio_playback_completed`, delivered on the
// shell's main thread as a page's request would be. The sink's monitor is recorded with parec.
//
// The test's certificate authority is the process's trust store (SSL_CERT_FILE). The usage
// heartbeat sleeps on the manual clock and is never due; the relay's and the player's limits run
// on the real clock, as bounds only. Every secret the fakes issue, the lease's proofs included, is
// listed for the scan of the suite's output.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "audio-engine/synthetic.hpp"
#include "backend/app_shell/app_command_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "backend/app_shell/device_sign_in.hpp"
#include "backend/app_shell/relay_speech.hpp"
#include "backend/app_shell/tests/hosted_state_fixture.hpp"
#include "backend/app_shell/usage_metering.hpp"
#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/credentials/credential_access.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "backend/usage/usage_manager.hpp"
#include "testing/fake_hosted_functions.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay_origin.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"
#include "testing/provider_lines.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/relay_speech_replies.hpp"
#include "testing/secret_list.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::app_shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr auto k_pcm_rate = quillora::testing::k_speech_pcm_rate;
constexpr double k_tone_hz = 440.0;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A command-line tool run as a child by its pid, its standard output into a file (or nowhere),
// killed with the test process should it die first. Stopped (SIGTERM, then SIGKILL) and reaped by
// its pid.
class child_tool {
 public:
  child_tool(const std::vector<std::string>& argv, const std::optional<fs::path>& out) {
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int out_fd = out ? ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                           : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    // After fork only async-signal-safe calls: everything is prepared above.
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(127);
      ::dup2(null_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(null_fd, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(null_fd);
  }
  ~child_tool() { (void)stop(); }
  child_tool(const child_tool&) = delete;
  child_tool& operator=(const child_tool&) = delete;

  [[nodiscard]] bool started() const { return m_pid > 0; }
  [[nodiscard]] pid_t pid() const { return m_pid; }

  // The wait status once the child has ended within `limit`.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit) {
    if (m_status || m_pid <= 0)
      return m_status;
    (void)quillora::testing::poll_until(
        limit,
        [&] {
          int status = 0;
          if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
          return m_status.has_value();
        },
        5ms);
    return m_status;
  }
  // SIGTERM, then SIGKILL after 5 s; the wait status.
  std::optional<int> stop() {
    if (m_status || m_pid <= 0)
      return m_status;
    ::kill(m_pid, SIGTERM);
    if (!wait_for_end(5s)) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      if (::waitpid(m_pid, &status, 0) == m_pid)
        m_status = status;
    }
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// A clip as the audio page received it in a "play" message.
struct played_clip {
  std::string id;
  std::string format;
  std::string bytes;
  // paplay's wait status; none when the clip was not handed to it.
  std::optional<int> player_status;
};

// The hidden audio window's page, standing in for the real one. Its message channel takes the
// bridge's messages on the bridge's thread and queues them; a thread of its own plays each clip,
// in the order received, with paplay into the default sink (the private server's), then
// acknowledges it: the `audio_playback_completed` request is queued for the shell's main thread,
// which the test's thread runs. A "stop" ends the clip playing and drops the queue without an
// acknowledgement.
class audio_page {
 public:
  audio_page(std::shared_ptr<quillora::testing::headless_shell> shell, fs::path dir)
      : m_shell(std::move(shell)), m_dir(std::move(dir)), m_thread([this] { play_loop(); }) {}
  ~audio_page() {
    {
      std::lock_guard lock(m_mutex);
      m_closing = true;
      if (m_playing_pid > 0)
        ::kill(m_playing_pid, SIGTERM);
    }
    m_wake.notify_all();
    m_thread.join();
  }
  audio_page(const audio_page&) = delete;
  audio_page& operator=(const audio_page&) = delete;

  // The channel the page registers.
  [[nodiscard]] std::shared_ptr<shell::page_channel> channel() {
    return std::make_shared<page_side>(*this);
  }

  [[nodiscard]] std::vector<played_clip> clips() const {
    std::lock_guard lock(m_mutex);
    return m_clips;
  }
  [[nodiscard]] std::vector<std::string> messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  // The replies to the acknowledgements sent so far.
  [[nodiscard]] std::vector<std::shared_ptr<quillora::testing::headless_shell::reply_record>>
  acknowledgements() const {
    std::lock_guard lock(m_mutex);
    return m_acks;
  }

 private:
  class page_side final : public shell::page_channel {
   public:
    explicit page_side(audio_page& page) : m_page(page) {}
    shell::shell_result<void> send(std::string message_json) override {
      m_page.receive(std::move(message_json));
      return {};
    }

   private:
    audio_page& m_page;
  };

  void receive(std::string message) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(message);
    const auto value = json::parse(message).as_object();
    if (value.at("action") == "stop") {
      m_queue.clear();
      if (m_playing_pid > 0) {
        m_dropped = true;
        ::kill(m_playing_pid, SIGTERM);
      }
      return;
    }
    played_clip clip;
    clip.id = std::string(value.at("id").as_string());
    clip.format = std::string(value.at("format").as_string());
    for (const auto& byte : value.at("bytes").as_array())
      clip.bytes.push_back(static_cast<char>(byte.to_number<int>()));
    m_queue.push_back(std::move(clip));
    m_wake.notify_all();
  }

  void play_loop() {
    for (;;) {
      played_clip clip;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_closing || !m_queue.empty(); });
        if (m_closing)
          return;
        clip = std::move(m_queue.front());
        m_queue.pop_front();
      }
      std::optional<std::string> failure;
      if (clip.format != "wav" || clip.bytes.size() < 44 || !clip.bytes.starts_with("RIFF")) {
        failure = "the clip is not a WAV file";
      } else {
        const auto file = m_dir / (clip.id + ".wav");
        std::ofstream(file, std::ios::binary) << clip.bytes;
        child_tool player({"paplay", file.string()}, std::nullopt);
        {
          std::lock_guard lock(m_mutex);
          m_playing_pid = player.pid();
          m_dropped = false;
        }
        clip.player_status = player.wait_for_end(20s);
        {
          std::lock_guard lock(m_mutex);
          m_playing_pid = -1;
        }
        if (!clip.player_status || !WIFEXITED(*clip.player_status) ||
            WEXITSTATUS(*clip.player_status) != 0)
          failure = "the clip could not be played";
      }
      bool dropped = false;
      {
        std::lock_guard lock(m_mutex);
        m_clips.push_back(clip);
        // Dropped by a stop while it played: the bridge has ended the wait itself.
        dropped = m_closing || m_dropped;
        m_dropped = false;
      }
      if (!dropped)
        acknowledge(clip.id, failure);
    }
  }

  // `audio_playback_completed` for the clip, as the page calls it, on the shell's main thread.
  void acknowledge(const std::string& id, const std::optional<std::string>& failure) {
    json::object args{{"id", id}};
    args["error"] = failure ? json::value(*failure) : json::value(nullptr);
    (void)m_shell->run_on_main_thread([this, payload = json::serialize(args)] {
      auto record = m_shell->fire_page_request("audio", "audio_playback_completed",
                                               shell::json_payload{payload});
      std::lock_guard lock(m_mutex);
      m_acks.push_back(std::move(record));
    });
  }

  std::shared_ptr<quillora::testing::headless_shell> m_shell;
  fs::path m_dir;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<played_clip> m_queue;      // guarded by m_mutex
  std::vector<played_clip> m_clips;     // guarded by m_mutex
  std::vector<std::string> m_messages;  // guarded by m_mutex
  std::vector<std::shared_ptr<quillora::testing::headless_shell::reply_record>>
      m_acks;                // guarded by m_mutex
  pid_t m_playing_pid = -1;  // guarded by m_mutex
  bool m_dropped = false;    // guarded by m_mutex; the clip playing was stopped
  bool m_closing = false;    // guarded by m_mutex
  std::thread m_thread;
};

class SpeechEndToEndTest : public testing_support::HostedStateTest {
 protected:
  // Before any thread of the suite exists: the environment is changed here only.
  static void SetUpTestSuite() {
    HostedStateTest::SetUpTestSuite();
    // The private sound server, which paplay and parec reach through the environment it sets.
    s_pulse = std::make_unique<quillora::testing::pulse_daemon>();
    ASSERT_TRUE(s_pulse->start()) << "the private PulseAudio server did not start";
  }
  static void TearDownTestSuite() {
    s_pulse.reset();
    HostedStateTest::TearDownTestSuite();
  }

  // The bridges reach the page stand-in: it goes once they have stopped.
  ~SpeechEndToEndTest() override {
    stop_program();
    m_page.reset();
  }

  // Where the first recorded line starting with `prefix` stands among the shell's calls.
  std::optional<std::size_t> call_index(std::string_view prefix) const {
    const auto calls = m_shell->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].starts_with(prefix))
        return i;
    }
    return std::nullopt;
  }

  // Where the last one does.
  std::optional<std::size_t> last_call_index(std::string_view prefix) const {
    const auto calls = m_shell->calls();
    for (std::size_t i = calls.size(); i > 0; --i) {
      if (calls[i - 1].starts_with(prefix))
        return i - 1;
    }
    return std::nullopt;
  }

  static inline std::unique_ptr<quillora::testing::pulse_daemon> s_pulse;

  std::unique_ptr<audio_page> m_page;
};

TEST_F(SpeechEndToEndTest, ATranslatedLineIsSpokenOnTheLeasesProofAndPlayedIntoTheSink) {
  start_program();
  ASSERT_TRUE(m_state->relay_tts) << "start-up chose no relay speech";

  // The audio page loads and registers its channel, as the real page does.
  m_page = std::make_unique<audio_page>(m_shell, s_dir);
  const auto registered =
      call_from("audio", "register_audio_player", "{}", {{"channel", m_page->channel()}});
  ASSERT_TRUE(registered.ok) << registered.json;
  EXPECT_EQ(registered.json, "null");

  // The relay answers the speech request with a second of the tone as raw PCM, in four pieces.
  const std::string pcm = quillora::testing::tone_pcm16(1000ms, k_tone_hz);
  m_relay.speech().add_script(quillora::testing::pcm_streaming_reply(pcm, pcm.size() / 4));

  // The provider sends its line once the session runs, when speech is already on.
  m_provider.add_script({quillora::testing::ws_step::wait_release{k_wait},
                         quillora::testing::ws_step::send_text{
                             quillora::testing::provider_final_line("Hello world.", "Hola mundo.")},
                         quillora::testing::ws_step::pause{1h}});

  // What the sink plays is recorded from before the session.
  child_tool recorder({"parec", "-d", "spk.monitor", "--format=s16le", "--rate=24000",
                       "--channels=1", "--latency-msec=20"},
                      s_dir / "sink.raw");
  ASSERT_TRUE(recorder.started());

  // The controls page starts the session with speech on.
  const std::string start =
      R"({"settings":{"langA":"en","langB":"es","maxEndpointDelayMs":1500,"ttsEnabled":true},)"
      R"("source":{"type":"account","id":")" +
      m_device.device_id + R"("}})";
  const auto started = call_from("controls", "start_session", start);
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(json::parse(started.json).at("phase"), "running");
  auto leases = m_functions.leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].status, "active");
  // The activation handed out the lease's one text-to-speech proof; the heartbeat is not due.
  ASSERT_EQ(leases[0].tts_proofs.size(), 1u);
  const std::string proof = leases[0].tts_proofs[0];
  ASSERT_TRUE(m_provider.wait_for_connections(1, k_wait));
  m_provider.release(0);

  // The translation is synthesised once, on the lease's proof, in its language.
  ASSERT_TRUE(m_relay.speech().wait_for_connections(1, k_wait));
  ASSERT_TRUE(m_relay.speech().wait_for_end(0, k_wait));
  const auto seen = m_relay.speech().connection(0);
  EXPECT_EQ(seen.target, "/ws/tts");
  EXPECT_TRUE(seen.header("authorization") == "Bearer " + proof)
      << "the speech socket's handshake does not carry the lease's text-to-speech proof";
  EXPECT_TRUE(seen.script_errors.empty());
  ASSERT_FALSE(seen.frames.empty());
  ASSERT_EQ(seen.frames[0].kind, quillora::testing::ws_frame_kind::text);
  const auto request = json::parse(seen.frames[0].payload).as_object();
  EXPECT_EQ(request.at("type"), "synthesize");
  EXPECT_EQ(request.at("text"), "Hola mundo.");
  EXPECT_EQ(request.at("languageCode"), "es-ES");

  // The page plays the clip into the sink and acknowledges it; the bridge takes the answer.
  ASSERT_TRUE(pump_until(k_wait, [&] {
    const auto acks = m_page->acknowledgements();
    return !acks.empty() && acks.front()->reply().has_value();
  }));
  const auto clips = m_page->clips();
  ASSERT_EQ(clips.size(), 1u);
  const auto& clip = clips[0];
  EXPECT_EQ(clip.id, std::string(request.at("requestId").as_string()));
  EXPECT_EQ(clip.format, "wav");
  // The relay's pieces, whole and in order, behind a 24 kHz WAV header.
  ASSERT_EQ(clip.bytes.size(), 44 + pcm.size());
  EXPECT_TRUE(clip.bytes.starts_with("RIFF"));
  EXPECT_EQ(clip.bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(static_cast<unsigned char>(clip.bytes[24]) |
                static_cast<unsigned char>(clip.bytes[25]) << 8 |
                static_cast<unsigned char>(clip.bytes[26]) << 16,
            k_pcm_rate);
  EXPECT_TRUE(clip.bytes.substr(44) == pcm) << "the clip's samples are not the relay's";
  ASSERT_TRUE(clip.player_status.has_value());
  EXPECT_TRUE(WIFEXITED(*clip.player_status) && WEXITSTATUS(*clip.player_status) == 0)
      << "paplay ended with status " << *clip.player_status;
  const auto ack = m_page->acknowledgements().front()->reply();
  EXPECT_EQ(ack, (shell::page_reply{true, "null"}));

  // The controls window follows speech: switched on, then speaking, then idle again once the
  // play has returned, which is after the clip's acknowledgement.
  ASSERT_TRUE(pump_until(k_wait, [&] {
    const auto ack = call_index("request audio audio_playback_completed");
    const auto idle =
        last_call_index(R"(emit controls tts://state {"enabled":true,"isPlaying":false)");
    return ack && idle && *ack < *idle;
  })) << "no idle state follows the acknowledgement";
  {
    const auto states = events_to("controls", {"tts://state"});
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front().payload.at("enabled"), true);
    std::optional<std::size_t> speaking;
    std::optional<std::size_t> idle_after;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const auto& s = states[i].payload;
      EXPECT_EQ(s.at("enabled"), true) << "state " << i << ": " << json::serialize(s);
      if (!speaking && s.at("isPlaying") == true)
        speaking = i;
      if (speaking && !idle_after && s.at("isPlaying") == false && s.at("queueLength") == 0)
        idle_after = i;
    }
    ASSERT_TRUE(speaking) << "no state shows speech playing";
    ASSERT_TRUE(idle_after) << "no idle state follows the playing one";
    EXPECT_EQ(states.back().payload.at("isPlaying"), false);
    EXPECT_EQ(states.back().payload.at("queueLength"), 0);
  }
  // The sink played the clip: its 440 Hz tone stands far above a frequency beside it, and the
  // recording holds most of the tone's second of loud samples.
  recorder.stop();
  const auto samples = quillora::testing::pcm16_samples(file_text(s_dir / "sink.raw"));
  std::size_t loud = 0;
  for (const auto sample : samples) {
    if (std::abs(static_cast<int>(sample)) > 1000)
      ++loud;
  }
  const double at_440 = quillora::testing::tone_power(samples, k_tone_hz, k_pcm_rate);
  const double at_600 = quillora::testing::tone_power(samples, 600, k_pcm_rate);
  std::printf("[figure] sink recording: %zu samples, %zu loud; 440 Hz %.1f, 600 Hz %.1f\n",
              samples.size(), loud, at_440, at_600);
  EXPECT_GT(at_440, 100 * at_600);
  // A second of a sine of half amplitude: about two thirds of its samples exceed 1000.
  EXPECT_GT(loud, 12000u);

  // The controls page stops the session: speech is switched off, the page is told to stop, and
  // the lease is stopped at the service.
  const auto stopped = call_from("controls", "stop_session");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(json::parse(stopped.json).at("phase"), "idle");
  quillora::testing::run_awaitable(m_pool.executor(), m_state->usage->stops_settled(), k_wait);
  EXPECT_EQ(m_functions.leases()[0].stops, 1u);
  EXPECT_EQ(m_functions.leases()[0].status, "stopped");
  ASSERT_TRUE(pump_until(k_wait, [&] {
    const auto states = events_to("controls", {"tts://state"});
    return states.back().payload.at("enabled") == false;
  }));
  EXPECT_EQ(m_page->messages().back(), R"({"action":"stop"})");
  // Only the one line was spoken.
  EXPECT_EQ(m_relay.speech().connection_count(), 1u);
  EXPECT_EQ(m_page->clips().size(), 1u);

  // No error reached the controls window, and the proof reached no window, event or request
  // line; the suite's output is scanned for it (it is listed, as every secret the fakes issue).
  EXPECT_TRUE(events_to("controls", {"app://error"}).empty());
  for (const auto& line : m_shell->calls())
    EXPECT_EQ(line.find(proof), std::string::npos) << "a shell call carries the proof";
  for (const auto& message : m_page->messages())
    EXPECT_EQ(message.find(proof), std::string::npos) << "a page message carries the proof";
  if (const char* list = std::getenv("QUILLORA_SECRET_LIST"); list != nullptr && *list != '\0') {
    std::ifstream in(list);
    bool listed = false;
    for (std::string line; std::getline(in, line);)
      listed = listed || line == proof;
    EXPECT_TRUE(listed) << "the text-to-speech proof is not listed for the scan";
  }
}

}  // namespace
}  // namespace quillora::app_shell
