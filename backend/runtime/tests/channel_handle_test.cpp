#include "backend/runtime/detail/channel_handle.hpp"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace quillora::runtime {
namespace {

// Counts what the handles tell it.
struct counting_state {
  int senders = 0;
  int added = 0;
  int dropped = 0;
  int closed = 0;

  void add_sender() {
    ++senders;
    ++added;
  }
  void drop_sender() {
    --senders;
    ++dropped;
  }
  void close() { ++closed; }
};

using sender = detail::counted_sender<counting_state>;
using closing = detail::channel_handle<counting_state, detail::close_channel>;

TEST(CountedSender, EverySenderIsCountedOnceAndDroppedOnce) {
  auto st = std::make_shared<counting_state>();
  {
    sender a(st);
    EXPECT_EQ(st->senders, 1);
    sender b = a;
    EXPECT_EQ(st->senders, 2);
    sender c = std::move(b);  // a move is no new sender
    EXPECT_EQ(st->senders, 2);
    // The moved-from state is what this checks.
    EXPECT_FALSE(b.valid());  // NOLINT(bugprone-use-after-move)
    b = c;                    // copied into an empty one
    EXPECT_EQ(st->senders, 3);
    sender& same = b;
    b = same;  // onto itself
    EXPECT_EQ(st->senders, 3);
    a = sender();  // an empty one moved over a live one
    EXPECT_EQ(st->senders, 2);
    EXPECT_FALSE(a.valid());
    c.reset();
    c.reset();
    EXPECT_EQ(st->senders, 1);
    sender empty_copy = a;  // copying an empty sender counts nothing
    EXPECT_FALSE(empty_copy.valid());
    EXPECT_EQ(st->senders, 1);
  }
  EXPECT_EQ(st->senders, 0);
  EXPECT_EQ(st->added, 3);
  EXPECT_EQ(st->dropped, 3);
}

TEST(CountedSender, AssigningOverASenderDropsItFromItsOwnChannel) {
  auto one = std::make_shared<counting_state>();
  auto two = std::make_shared<counting_state>();
  sender a(one);
  sender b(two);
  a = b;
  EXPECT_EQ(one->senders, 0);
  EXPECT_EQ(two->senders, 2);
  sender c(one);
  c = std::move(a);
  EXPECT_EQ(one->senders, 0);
  EXPECT_EQ(two->senders, 2);
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is checked
}

TEST(ChannelHandle, ClosesOnceWhenDestroyedResetOrAssignedOver) {
  auto one = std::make_shared<counting_state>();
  auto two = std::make_shared<counting_state>();
  {
    closing a(one);
    closing b = std::move(a);  // the moved-from handle closes nothing
    EXPECT_EQ(one->closed, 0);
  }
  EXPECT_EQ(one->closed, 1);

  closing c(one);
  c.reset();
  c.reset();
  EXPECT_EQ(one->closed, 2);
  EXPECT_FALSE(c.valid());

  {
    closing d(one);
    closing e(two);
    d = std::move(e);
    EXPECT_EQ(one->closed, 3);
    EXPECT_EQ(two->closed, 0);
    EXPECT_EQ(d.shared(), two);
  }
  EXPECT_EQ(two->closed, 1);
  EXPECT_EQ(one->closed, 3);
  EXPECT_EQ(one->added + two->added, 0);  // a closing handle counts no senders
}

}  // namespace
}  // namespace quillora::runtime
