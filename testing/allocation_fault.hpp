#pragma once

#include <cstdint>

namespace quillora::testing {

// Fault injection for allocation failure: makes one chosen `operator new` call throw
// `std::bad_alloc`, so tests can reach the paths that handle running out of memory.
//
// Linking: a test that uses this links `quillora_allocation_fault`, an object library that
// replaces the global `operator new` family for the whole test executable. Unarmed, the
// replacement only counts and forwards to `malloc`; the sanitizers still see every allocation
// through `malloc`.
//
// Counting: once armed with `n`, the n-th counted allocation from then on (1 is the very next)
// throws and the fault disarms itself, so exactly one allocation fails per arming. What counts is
// chosen at arming time:
//   - `scope::any_thread`: every allocation in the process. Other threads (the io_context's
//     workers, a sound server's client thread) take part, so which allocation fails can vary from
//     run to run; tests that sweep `n` assert only that every path ends cleanly.
//   - `scope::this_thread`: only allocations made on the thread that armed it.
//   - `scope::named_threads`: only allocations on threads whose name (pthread_setname_np) starts
//     with the given prefix, for threads the code under test creates itself.
// Noexcept forms (`new (std::nothrow)`) return nullptr instead of throwing.
//
// Thread rule: arm, disarm and the queries may be called from any thread.
enum class allocation_scope { any_thread, this_thread, named_threads };

struct allocation_fault {
  // Arms the fault for the n-th counted allocation (n >= 1). `thread_name_prefix` is used only
  // with `allocation_scope::named_threads` (at most 15 characters, as Linux names threads).
  static void arm(std::uint64_t n, allocation_scope scope = allocation_scope::this_thread,
                  const char* thread_name_prefix = nullptr) noexcept;
  // Disarms without firing. Safe when not armed.
  static void disarm() noexcept;
  // True once an armed fault has fired (until the next arm).
  [[nodiscard]] static bool fired() noexcept;
  // Counted allocations since the last arm (those that fired included).
  [[nodiscard]] static std::uint64_t counted() noexcept;
};

// Names the calling thread (at most 15 characters are kept, as Linux names threads), so that
// `allocation_scope::named_threads` can pick it out: for threads a test starts itself.
void name_this_thread(const char* name) noexcept;

// Arms on construction and disarms on destruction.
class scoped_allocation_fault {
 public:
  explicit scoped_allocation_fault(std::uint64_t n,
                                   allocation_scope scope = allocation_scope::this_thread,
                                   const char* thread_name_prefix = nullptr) noexcept {
    allocation_fault::arm(n, scope, thread_name_prefix);
  }
  ~scoped_allocation_fault() { allocation_fault::disarm(); }
  scoped_allocation_fault(const scoped_allocation_fault&) = delete;
  scoped_allocation_fault& operator=(const scoped_allocation_fault&) = delete;
};

}  // namespace quillora::testing
