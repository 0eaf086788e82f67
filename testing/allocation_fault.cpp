/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation fail.
 * arm() stores a target number and a scope; each operator new then asks should_fail(), which
 * counts the allocations in scope and fails the one that reaches the target. The fault fires at
 * most once per arming, since firing also disarms it. Memory comes from malloc or posix_memalign,
 * so each delete can simply call free().
 */
#include "testing/allocation_fault.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quillora::testing {

namespace {

// All state is plain atomics: the replacement operator new must not allocate, lock a mutex that
// allocates, or depend on static constructors having run.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_fired{false};
// Number, from 1, of the counted allocation that fails.
std::atomic<std::uint64_t> g_target{0};
std::atomic<std::uint64_t> g_counted{0};
std::atomic<int> g_scope{0};
// The thread that called arm(); compared only in the this_thread scope.
std::atomic<pthread_t> g_thread{};
char g_prefix[16] = {};  // written only while disarmed
std::atomic<std::size_t> g_prefix_length{0};

thread_local bool t_inside = false;  // the name lookup below must not count itself

// Tells whether the calling thread is within the armed scope. It runs inside operator new, so it
// works on a stack buffer and atomics.
bool counts_here() noexcept {
  switch (static_cast<allocation_scope>(g_scope.load(std::memory_order_acquire))) {
    case allocation_scope::any_thread:
      return true;
    case allocation_scope::this_thread:
      return pthread_equal(pthread_self(), g_thread.load(std::memory_order_acquire)) != 0;
    case allocation_scope::named_threads: {
      // Linux thread names hold at most 15 characters and a terminating zero.
      char name[16] = {};
      if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return false;
      }
      const std::size_t length = g_prefix_length.load(std::memory_order_acquire);
      // A prefix of length 0, as after a null name, matches every thread whose name can be read.
      return std::strncmp(name, g_prefix, length) == 0;
    }
  }
  return false;
}

// True when this allocation is the one that must fail.
bool should_fail() noexcept {
  if (!g_armed.load(std::memory_order_acquire) || t_inside) {
    return false;
  }
  t_inside = true;
  bool fail = false;
  if (counts_here()) {
    // fetch_add returns the old count, so the first allocation gets index 1. After arm(3), indexes
    // 1 and 2 pass and 3 fails.
    const std::uint64_t index = g_counted.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (index == g_target.load(std::memory_order_acquire)) {
      bool expected = true;
      // The exchange fails if disarm() came in between; the allocation then goes ahead and g_fired
      // stays false.
      fail = g_armed.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
      if (fail) {
        g_fired.store(true, std::memory_order_release);
      }
    }
  }
  t_inside = false;
  return fail;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  // operator new must return a non-null pointer even for size 0, whereas malloc(0) may return
  // null, which would be taken for exhausted memory.
  if (size == 0) {
    size = 1;
  }
  // malloc already satisfies alignments up to this one; a larger one, such as 64, needs
  // posix_memalign.
  if (alignment <= alignof(std::max_align_t)) {
    return std::malloc(size);
  }
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* throwing_new(std::size_t size, std::size_t alignment) {
  if (should_fail()) {
    throw std::bad_alloc();
  }
  void* p = allocate(size, alignment);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

// Shares the counter with throwing_new, so both kinds of allocation use up indexes; here the
// failure is a null pointer.
void* nothrow_new(std::size_t size, std::size_t alignment) noexcept {
  if (should_fail()) {
    return nullptr;
  }
  return allocate(size, alignment);
}

}  // namespace

// Restarts the count and clears the fired flag, so both describe the latest arming only. For
// this_thread, call it on the thread whose allocations should fail.
void allocation_fault::arm(std::uint64_t n, allocation_scope scope,
                           const char* thread_name_prefix) noexcept {
  // Disarmed first, so that the settings are not replaced under an armed fault.
  g_armed.store(false, std::memory_order_release);
  std::size_t length = 0;
  if (scope == allocation_scope::named_threads && thread_name_prefix != nullptr) {
    length = std::strlen(thread_name_prefix);
    // A longer prefix could never match a thread name, so it is cut to 15 characters.
    if (length > 15) {
      length = 15;
    }
    std::memcpy(g_prefix, thread_name_prefix, length);
    g_prefix[length] = '\0';
  }
  g_prefix_length.store(length, std::memory_order_release);
  g_thread.store(pthread_self(), std::memory_order_release);
  g_scope.store(static_cast<int>(scope), std::memory_order_release);
  g_counted.store(0, std::memory_order_release);
  // Indexes start at 1, so a target of 0 would never be reached; it is treated as 1.
  g_target.store(n == 0 ? 1 : n, std::memory_order_release);
  g_fired.store(false, std::memory_order_release);
  // Stored last with release: a thread that sees true through its acquire load also sees the
  // settings above.
  g_armed.store(true, std::memory_order_release);
}

// Leaves the count and the fired flag as they are, so they can be read afterwards.
void allocation_fault::disarm() noexcept {
  g_armed.store(false, std::memory_order_release);
}

bool allocation_fault::fired() noexcept {
  return g_fired.load(std::memory_order_acquire);
}

std::uint64_t allocation_fault::counted() noexcept {
  return g_counted.load(std::memory_order_acquire);
}

void name_this_thread(const char* name) noexcept {
  char shortened[16] = {};
  // Copies at most 15 characters and leaves the final zero; pthread_setname_np rejects longer
  // names instead of cutting them.
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace quillora::testing

// The replaceable global allocation functions. Sized and aligned deletes all end in free().
void* operator new(std::size_t size) {
  return quillora::testing::throwing_new(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return quillora::testing::throwing_new(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return quillora::testing::throwing_new(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return quillora::testing::throwing_new(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return quillora::testing::nothrow_new(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return quillora::testing::nothrow_new(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return quillora::testing::nothrow_new(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return quillora::testing::nothrow_new(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
// The nothrow forms are called when a constructor throws inside a new (std::nothrow) expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
