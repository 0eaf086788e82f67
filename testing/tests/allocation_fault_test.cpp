#include "testing/allocation_fault.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::testing {
namespace {

// GCC at -O2 and above may leave out a new-expression whose result is never used, together with
// its delete (the language allows it), and the counter would then never see that allocation. The
// test's own allocations go through kept(), whose store to a volatile makes the pointer escape.
void* volatile g_escaped = nullptr;

std::unique_ptr<int> kept(int value) {
  auto p = std::make_unique<int>(value);
  g_escaped = p.get();
  return p;
}

TEST(AllocationFaultTest, FailsExactlyTheNthAllocationOnce) {
  allocation_fault::arm(3);
  auto first = kept(1);
  auto second = kept(2);
  EXPECT_THROW((void)kept(3), std::bad_alloc);
  EXPECT_TRUE(allocation_fault::fired());
  auto after = kept(4);  // disarmed by firing
  EXPECT_EQ(*after, 4);
  EXPECT_EQ(allocation_fault::counted(), 3u);
}

TEST(AllocationFaultTest, NothrowFormReturnsNull) {
  allocation_fault::arm(1);
  int* p = new (std::nothrow) int(5);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(allocation_fault::fired());
}

TEST(AllocationFaultTest, ThisThreadScopeIgnoresOtherThreads) {
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    std::vector<int> v(100);  // another thread: must not fire
    v[0] = 1;
  });
  allocation_fault::arm(1, allocation_scope::this_thread);
  go.store(true);
  other.join();
  EXPECT_FALSE(allocation_fault::fired());
  EXPECT_THROW((void)kept(1), std::bad_alloc);
  allocation_fault::disarm();
}

TEST(AllocationFaultTest, NamedThreadScopeCountsOnlyMatchingThreads) {
  allocation_fault::arm(1, allocation_scope::named_threads, "victim");
  auto here = kept(1);  // not a matching thread
  EXPECT_FALSE(allocation_fault::fired());
  bool threw = false;
  std::thread victim([&] {
    pthread_setname_np(pthread_self(), "victim-1");
    try {
      auto p = kept(2);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  victim.join();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(allocation_fault::fired());
}

TEST(AllocationFaultTest, DisarmStopsAPendingFault) {
  allocation_fault::arm(2);
  allocation_fault::disarm();
  auto a = kept(1);
  auto b = kept(2);
  EXPECT_FALSE(allocation_fault::fired());
}

}  // namespace
}  // namespace quillora::testing
