#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace quillora::shell {
namespace {

// Collects what reached the page.
struct page_side {
  std::vector<page_reply> replies;

  reply_handle handle(std::string command = "tts_stop") {
    return reply_handle(std::move(command), [this](page_reply r) { replies.push_back(r); });
  }
};

using answer_fn = std::function<shell_result<void>(reply_handle&)>;

const answer_fn k_succeed = [](reply_handle& h) {
  return h.succeed("1");
};
const answer_fn k_fail = [](reply_handle& h) {
  return h.fail("\"no\"");
};

struct twice_case {
  const char* name;
  answer_fn first;
  answer_fn second;
  page_reply expected;
};

// A reply handle answers once; whichever kind the second answer is, it fails visibly and the page
// keeps the first.
TEST(ReplyHandleTest, SecondAnswerIsRefusedAndNeverReachesThePage) {
  const twice_case cases[] = {
      {"succeed then succeed", k_succeed, k_succeed, {true, "1"}},
      {"succeed then fail", k_succeed, k_fail, {true, "1"}},
      {"fail then succeed", k_fail, k_succeed, {false, "\"no\""}},
      {"fail then fail", k_fail, k_fail, {false, "\"no\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page_side page;
    auto handle = page.handle();
    EXPECT_FALSE(handle.answered());
    EXPECT_TRUE(c.first(handle));
    EXPECT_TRUE(handle.answered());
    auto again = c.second(handle);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "the request was already answered");
    ASSERT_EQ(page.replies.size(), 1u);
    EXPECT_EQ(page.replies.front(), c.expected);
  }
}

// A request the back end dropped must not leave its page waiting forever.
TEST(ReplyHandleTest, HandleDroppedUnansweredAnswersWithAFailure) {
  page_side page;
  { auto handle = page.handle("get_overlay_state"); }
  ASSERT_EQ(page.replies.size(), 1u);
  EXPECT_EQ(page.replies.front(),
            (page_reply{false, "\"Command get_overlay_state ended without a reply\""}));

  // The name is the page's own text: it stays one JSON string whatever it holds.
  page_side odd;
  { auto handle = odd.handle("get_\"state\\"); }
  ASSERT_EQ(odd.replies.size(), 1u);
  EXPECT_EQ(odd.replies.front(),
            (page_reply{false, "\"Command get_\\\"state\\\\ ended without a reply\""}));

  page_side answered;
  {
    auto handle = answered.handle();
    ASSERT_TRUE(handle.succeed("null"));
  }
  EXPECT_EQ(answered.replies.size(), 1u);
}

// Moving hands the one answer on: the moved-from handle refuses, and assigning over a pending
// handle answers the one it replaces.
TEST(ReplyHandleTest, MovingCarriesTheSingleAnswer) {
  page_side first;
  page_side second;
  auto a = first.handle("first_command");
  auto moved = std::move(a);
  EXPECT_TRUE(a.answered());  // NOLINT(bugprone-use-after-move): the moved-from state is checked
  EXPECT_FALSE(a.succeed("null"));
  EXPECT_TRUE(first.replies.empty());

  moved = second.handle("second_command");
  ASSERT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(first.replies.front().json, "\"Command first_command ended without a reply\"");
  EXPECT_TRUE(moved.succeed("true"));
  ASSERT_EQ(second.replies.size(), 1u);
  EXPECT_EQ(second.replies.front(), (page_reply{true, "true"}));
}

// Two tasks answering at the same moment: exactly one wins.
TEST(ReplyHandleTest, RacingAnswersDeliverExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> delivered{0};
    reply_handle handle("start_session", [&](page_reply) { ++delivered; });
    std::atomic<int> accepted{0};
    std::thread other([&] { accepted += handle.succeed("1") ? 1 : 0; });
    accepted += handle.fail("\"late\"") ? 1 : 0;
    other.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(delivered.load(), 1);
  }
}

TEST(ShellTextsTest, RequestsThatReachNoCommand) {
  EXPECT_EQ(command_not_found_text("tts_Stop"), "Command tts_Stop not found");
  EXPECT_EQ(command_not_allowed_text("set_click_through"),
            "Command set_click_through not allowed by ACL");
}

}  // namespace
}  // namespace quillora::shell
