// Allocation failure where the channel must not fail: close(), which the receiver's destructor
// calls, so that a failed allocation there would end the process.

#include "backend/runtime/mpsc_channel.hpp"

#include <string>

#include <gtest/gtest.h>

#include "backend/runtime/errors.hpp"
#include "testing/allocation_fault.hpp"

namespace quillora::runtime {
namespace {

using fault = quillora::testing::allocation_fault;
using quillora::testing::allocation_scope;
using quillora::testing::scoped_allocation_fault;

TEST(MpscChannelFaultTest, CloseNeverFailsAndDropsWhatIsQueued) {
  for (const int queued : {0, 3}) {
    SCOPED_TRACE(std::to_string(queued) + " queued");
    auto [tx, rx] = mpsc_channel<std::string>::create(4);
    for (int i = 0; i < queued; ++i)
      ASSERT_TRUE(tx.try_send(std::string(40, 'a' + i)));
    bool threw = false;
    bool allocated = false;
    {
      scoped_allocation_fault first(1, allocation_scope::this_thread);
      try {
        rx.close();
      } catch (...) {
        threw = true;
      }
      allocated = fault::fired();
    }
    // The items sit in a ring allocated with the channel: closing drops them in place.
    EXPECT_FALSE(threw);
    EXPECT_FALSE(allocated);
    EXPECT_EQ(rx.size(), 0u);
    const auto refused = tx.try_send("late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errc::closed);
  }
}

}  // namespace
}  // namespace quillora::runtime
