// The usage snapshot's JSON form and its broadcast as the fake usage manager publishes it.

#include "backend/usage/usage_snapshot.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/fake_usage.hpp"

namespace quillora::usage {
namespace {

// Compares the output of to_json with whole strings, so the order of the keys and the missing
// spaces count as much as the values, and checks the text of each phase. The second test follows a
// snapshot through the fake: publish makes it the current one, and a receiver taken earlier gets
// an equal one from recv, a coroutine run here on a local io_context.
TEST(UsageSnapshotJsonTest, AlwaysWritesAllSixKeysWithNullsForAbsentValues) {
  struct json_case {
    UsageSnapshot snapshot;
    std::string json;
  };
  // A default snapshot still writes billableSeconds as 0, not null. In the second case
  // remainingSeconds is 0 and must not turn into null, and the lease version is the largest 64-bit
  // value, which a detour through a double would round.
  const std::vector<json_case> cases{
      {{},
       R"({"phase":"stopped","leaseId":null,"leaseVersion":null,"billableSeconds":0,)"
       R"("lastHeartbeatAt":null,"remainingSeconds":null})"},
      {{UsagePhase::recovering, "lease-1", 18446744073709551615ull, 42, "2026-01-01T00:00:15Z", 0},
       R"({"phase":"recovering","leaseId":"lease-1","leaseVersion":18446744073709551615,)"
       R"("billableSeconds":42,"lastHeartbeatAt":"2026-01-01T00:00:15Z","remainingSeconds":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json(c.snapshot), c.json);
  const std::vector<std::pair<UsagePhase, std::string_view>> phases{
      {UsagePhase::stopped, "stopped"},
      {UsagePhase::prepared, "prepared"},
      {UsagePhase::active, "active"},
      {UsagePhase::recovering, "recovering"},
      {UsagePhase::exhausted, "exhausted"}};
  for (const auto& [phase, text] : phases)
    EXPECT_EQ(to_string(phase), text);
}

TEST(FakeUsageTest, PublishedSnapshotsReachASubscriberAndBecomeTheCurrentOne) {
  testing::fake_usage usage;
  auto receiver = usage.subscribe();
  UsageSnapshot active{UsagePhase::active, "lease-1", 1, 15, std::nullopt, 600};
  usage.publish(active);
  EXPECT_EQ(usage.snapshot(), active);

  boost::asio::io_context io;
  // co_spawn only queues the coroutine; io.run() executes it on this thread. Calling get() before
  // run() would block forever, since no other thread drives io.
  auto got = boost::asio::co_spawn(io, receiver.recv(), boost::asio::use_future);
  io.run();
  auto item = got.get();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, active);
}

}  // namespace
}  // namespace quillora::usage
