// Allocation failure on the connection's reading and writing paths: for each n of a sweep, the
// n-th allocation on the connection's own thread fails while the provider talks (reader's path)
// or while the test sends commands (writer's path). Whichever allocation that hits (the reader,
// the writer, the net layer beneath them), the consumer must see the stream end, with at most an
// error of the failing side's code, the connection must close, both tasks must end, and the
// process must live on. ASan's leak check covers what the failed paths might keep.

#include "backend/stt/soniox_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "backend/runtime/spawn.hpp"
#include "backend/stt/tests/transport_fixture.hpp"
#include "testing/allocation_fault.hpp"

namespace quillora::stt {
namespace {

using namespace testing_support;
namespace step = quillora::testing::ws_step;

constexpr const char* k_client_thread = "stt-client";
constexpr std::size_t k_results = 6;
// The most runs of one sweep; a longer path is swept with a stride.
constexpr std::uint64_t k_max_runs = 160;

std::string result_text(std::size_t i) {
  return R"({"tokens":[{"text":"w)" + std::to_string(i) +
         R"(","is_final":true,"start_ms":10,"end_ms":20,"confidence":0.9}],"total_audio_proc_ms":20})";
}

struct fault_run {
  bool fired = false;
  std::vector<std::string> events;
  // The errors whose message tells of the failed allocation, by code.
  std::vector<std::string> out_of_memory;
};

// What a run may show (defined below the fixture).
void expect_sound(const fault_run& seen, const std::vector<std::string>& complete);

class SonioxTasksFaultTest : public SonioxTransportTest {
 protected:
  void TearDown() override {
    quillora::testing::allocation_fault::disarm();
    SonioxTransportTest::TearDown();
    // While the client thread still runs: the clock resumes whatever still sleeps on it (the
    // branches of a wait whose task was destroyed) through that thread.
    m_clock.reset();
  }

  // The connection as SonioxConnector::connect wires it, except that the socket lives on the
  // test's pool and the two tasks run on the client thread: so only the tasks' own allocations
  // (their frames, parsing, the channels, the calls into the net layer) are counted, not the
  // net layer's work on the socket's strand.
  transport_ptr open_transport() {
    auto socket = open_socket();
    if (!socket || !run(socket->write_text("{}")))
      return nullptr;
    auto [command_tx, command_rx] = CommandChannel::create(k_connection_queue_size);
    auto [event_tx, event_rx] = EventChannel::create(k_connection_queue_size);
    auto [owner_tx, owner_rx] = OwnerWatch::create(std::monostate{});
    auto [reader_tx, reader_rx] = ReaderWatch::create(std::monostate{});
    auto link = std::make_shared<ConnectionLink>();
    link->last_received.store(m_clock->steady_now().time_since_epoch().count());
    auto writer = [socket, commands = std::move(command_rx), events = event_tx, link,
                   clock = m_clock, owner = std::move(owner_rx),
                   reader_life = std::move(reader_rx)]() mutable {
      return stt_writer_task(std::move(socket), std::move(commands), std::move(events),
                             std::move(link), std::move(clock), std::move(owner),
                             std::move(reader_life));
    };
    runtime::spawn(m_client.executor(), std::move(writer));
    auto reader = [socket = std::move(socket), events = std::move(event_tx), commands = command_tx,
                   link, clock = m_clock, alive = std::move(reader_tx)]() mutable {
      return stt_reader_task(std::move(socket), std::move(events), std::move(commands),
                             std::move(link), std::move(clock), std::move(alive));
    };
    runtime::spawn(m_client.executor(), std::move(reader));
    auto transport = std::make_shared<SonioxTransport>(std::move(command_tx), std::move(link),
                                                       std::move(event_rx), std::move(owner_tx));
    if (!run(transport->keepalive()))
      return nullptr;
    return transport;
  }

  // Takes every event until the end of the stream, noting the out-of-memory errors.
  void drain_into(const transport_ptr& transport, fault_run& seen) {
    while (auto event = run(transport->next_event())) {
      seen.events.push_back(describe(*event));
      const auto* failed = std::get_if<SttTransportEvent::Error>(&event->value);
      if (failed && failed->error.message.find("out of memory") != std::string::npos)
        seen.out_of_memory.push_back(failed->error.code);
    }
  }

  // After the run: the connection has ended (while the transport is still held), and once the
  // transport goes both tasks end.
  void expect_clean_end(transport_ptr transport, std::size_t connection) {
    EXPECT_TRUE(m_provider->wait_for_end(connection, k_wait)) << "the connection stayed open";
    transport.reset();
    EXPECT_TRUE(tasks_end(k_wait)) << "a connection task did not end";
  }

  // The provider sends results, a Ping (answered by the writer) and the documented end, while the
  // n-th allocation on the client thread fails.
  fault_run reader_path(std::uint64_t n, std::size_t connection) {
    std::vector<quillora::testing::ws_script_step> steps{step::wait_frames{2},
                                                         step::wait_release{}};
    for (std::size_t i = 0; i < k_results; ++i) {
      steps.push_back(step::send_text{result_text(i)});
      // Both Pongs (the net layer's and the writer's) before the rest, so that ours never meets
      // the provider's Close.
      if (i == k_results / 2) {
        steps.push_back(step::send_ping{"probe"});
        steps.push_back(step::wait_frames{4});
      }
    }
    steps.push_back(step::send_text{R"({"tokens":[],"finished":true})"});
    steps.push_back(step::send_close{});
    m_provider->add_script(std::move(steps));
    fault_run seen;
    auto transport = open_transport();
    if (!transport || !m_provider->wait_for_frames(connection, 2, k_wait))
      return seen;
    {
      quillora::testing::scoped_allocation_fault fault(
          n, quillora::testing::allocation_scope::named_threads, k_client_thread);
      m_provider->release(connection);
      drain_into(transport, seen);
      seen.fired = quillora::testing::allocation_fault::fired();
    }
    expect_clean_end(std::move(transport), connection);
    return seen;
  }

  // The test sends audio and a finalize, lets a keepalive and a Ping fall due and closes, while
  // the n-th allocation on the client thread fails. The provider only reads and answers.
  fault_run writer_path(std::uint64_t n, std::size_t connection) {
    m_provider->add_script(std::vector<quillora::testing::ws_script_step>{});
    fault_run seen;
    auto transport = open_transport();
    if (!transport || !m_provider->wait_for_frames(connection, 2, k_wait))
      return seen;
    {
      quillora::testing::scoped_allocation_fault fault(
          n, quillora::testing::allocation_scope::named_threads, k_client_thread);
      // Refusals are expected once a task has ended; each call still returns.
      for (std::uint8_t i = 0; i < 4; ++i)
        (void)run(transport->send_audio(std::vector<std::uint8_t>(640, i)));
      (void)run(transport->finalize());
      m_clock->advance(k_keepalive_after);
      (void)run(transport->send_audio(std::vector<std::uint8_t>(640, 9)));
      (void)run(transport->close());
      drain_into(transport, seen);
      seen.fired = quillora::testing::allocation_fault::fired();
    }
    expect_clean_end(std::move(transport), connection);
    return seen;
  }

  // Allocations the path makes on the client thread when nothing fails (counting stops when the
  // path disarms its fault).
  template <class Path>
  std::uint64_t measure(Path path, std::size_t& connection) {
    const auto seen = path(std::numeric_limits<std::uint64_t>::max(), connection++);
    EXPECT_FALSE(seen.fired);
    return quillora::testing::allocation_fault::counted();
  }

  // Runs the path once with the n-th allocation failing, for n across every allocation it makes
  // (at most k_max_runs of them, evenly spread), checks each run with `expect_sound` against the
  // complete run, and returns how many runs saw `caught_code`, the error of the side's own
  // handling of the failure.
  template <class Path>
  std::size_t sweep(Path path, const std::vector<std::string>& complete,
                    const std::string& caught_code) {
    std::size_t connection = 0;
    const std::uint64_t total = measure(path, connection);
    EXPECT_GT(total, 0u);
    const std::uint64_t stride = std::max<std::uint64_t>(1, total / k_max_runs);
    std::size_t caught = 0;
    for (std::uint64_t n = 1; n <= total; n += stride) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
      const auto seen = path(n, connection++);
      expect_sound(seen, complete);
      caught += std::count(seen.out_of_memory.begin(), seen.out_of_memory.end(), caught_code);
      if (HasFailure())
        break;
    }
    return caught;
  }

  // One thread, so that a sweep meets the same allocations run after run. A failed allocation
  // while an awaited operation starts escapes to the thread's root (Asio then destroys the
  // awaiting task's frames); the thread catches it there, as the program's io threads do.
  std::atomic<std::size_t> m_escaped{0};
  quillora::testing::io_thread_pool m_client{
      1, [] { quillora::testing::name_this_thread(k_client_thread); },
      [this](std::exception_ptr) {
        m_escaped.fetch_add(1);
      }};
};

// What a run may show: results in the provider's order (a prefix of them once something failed),
// at most one error per side with that side's code, nothing after "ended".
void expect_sound(const fault_run& seen, const std::vector<std::string>& complete) {
  if (!seen.fired) {
    EXPECT_EQ(seen.events, complete);
    return;
  }
  std::size_t next_result = 0;
  std::size_t read_errors = 0;
  std::size_t write_errors = 0;
  for (std::size_t i = 0; i < seen.events.size(); ++i) {
    const std::string& event = seen.events[i];
    if (event == "ended") {
      EXPECT_EQ(i + 1, seen.events.size()) << "an event after the end";
    } else if (event == "error:stt_read_failed") {
      ++read_errors;
    } else if (event == "error:stt_write_failed") {
      ++write_errors;
    } else {
      while (next_result < complete.size() && complete[next_result] != event)
        ++next_result;
      EXPECT_LT(next_result, complete.size()) << "unexpected or reordered event " << event;
      ++next_result;
    }
  }
  EXPECT_LE(read_errors, 1u);
  EXPECT_LE(write_errors, 1u);
}

TEST_F(SonioxTasksFaultTest, AllocationFailureOnTheReadersPathEndsTheStream) {
  std::vector<std::string> complete;
  for (std::size_t i = 0; i < k_results; ++i)
    complete.push_back("result:w" + std::to_string(i));
  complete.push_back("result:");
  complete.push_back("ended");

  const std::size_t reader_caught =
      sweep([&](std::uint64_t n, std::size_t c) { return reader_path(n, c); }, complete,
            "stt_read_failed");
  EXPECT_GT(reader_caught, 0u) << "no failure reached the reader's own handling";
  EXPECT_GT(m_escaped.load(), 0u) << "no failure destroyed a task's frames";
}

TEST_F(SonioxTasksFaultTest, AllocationFailureOnTheWritersPathEndsTheStream) {
  const std::size_t writer_caught =
      sweep([&](std::uint64_t n, std::size_t c) { return writer_path(n, c); }, {"ended"},
            "stt_write_failed");
  EXPECT_GT(writer_caught, 0u) << "no failure reached the writer's own handling";
  EXPECT_GT(m_escaped.load(), 0u) << "no failure destroyed a task's frames";
}

}  // namespace
}  // namespace quillora::stt
