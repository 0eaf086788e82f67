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

TEST(AllocationFaultTest, FailsExactlyTheNthAllocationOnce) {
  allocation_fault::arm(3);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  EXPECT_THROW((void)std::make_unique<int>(3), std::bad_alloc);
  EXPECT_TRUE(allocation_fault::fired());
  auto after = std::make_unique<int>(4);  // disarmed by firing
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
  EXPECT_THROW((void)std::make_unique<int>(1), std::bad_alloc);
  allocation_fault::disarm();
}

TEST(AllocationFaultTest, NamedThreadScopeCountsOnlyMatchingThreads) {
  allocation_fault::arm(1, allocation_scope::named_threads, "victim");
  auto here = std::make_unique<int>(1);  // not a matching thread
  EXPECT_FALSE(allocation_fault::fired());
  bool threw = false;
  std::thread victim([&] {
    pthread_setname_np(pthread_self(), "victim-1");
    try {
      auto p = std::make_unique<int>(2);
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
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_FALSE(allocation_fault::fired());
}

}  // namespace
}  // namespace quillora::testing
