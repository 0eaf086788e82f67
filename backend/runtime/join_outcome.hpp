#pragma once

// How a spawned task ended, as seen by `join_handle<T>::join()`.

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/runtime/detail/throw_aborted.hpp"

namespace quillora::runtime {

enum class join_status {
  returned,   // the task's body returned (for T = void: ran to its end)
  threw,      // an exception escaped the body; exception() holds it
  cancelled,  // abort() was requested before the task ended, and the body ended by an exception
};

template <class T>
class join_outcome {
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  static join_outcome make_returned(value_type v) {
    return join_outcome(std::in_place_index<0>, std::move(v));
  }
  static join_outcome make_threw(std::exception_ptr e) {
    return join_outcome(std::in_place_index<1>, std::move(e));
  }
  static join_outcome make_cancelled() {
    return join_outcome(std::in_place_index<2>, std::monostate{});
  }

  join_status status() const noexcept { return static_cast<join_status>(m_state.index()); }
  bool returned() const noexcept { return status() == join_status::returned; }
  bool threw() const noexcept { return status() == join_status::threw; }
  bool cancelled() const noexcept { return status() == join_status::cancelled; }

  // The returned value. Precondition: returned(); otherwise throws std::bad_variant_access.
  template <class U = T>
  requires(!std::is_void_v<U>) U& value() & { return std::get<0>(m_state); }
  template <class U = T>
  requires(!std::is_void_v<U>) const U& value() const& { return std::get<0>(m_state); }
  template <class U = T>
  requires(!std::is_void_v<U>) U && value() && {
    return std::get<0>(std::move(m_state));
  }

  // The exception that escaped the task when threw(); null otherwise.
  std::exception_ptr exception() const noexcept {
    const auto* e = std::get_if<1>(&m_state);
    return e ? *e : nullptr;
  }

  // The value when returned(); rethrows the task's exception when threw(); throws
  // system_error(operation_aborted) when cancelled().
  T get() &&;

 private:
  template <std::size_t I, class A>
  join_outcome(std::in_place_index_t<I> i, A&& a) : m_state(i, std::forward<A>(a)) {}

  std::variant<value_type, std::exception_ptr, std::monostate> m_state;
};

template <class T>
T join_outcome<T>::get() && {
  if (auto* e = std::get_if<1>(&m_state)) {
    std::rethrow_exception(*e);
  }
  if (cancelled()) {
    detail::throw_aborted();
  }
  if constexpr (!std::is_void_v<T>) {
    return std::get<0>(std::move(m_state));
  }
}

}  // namespace quillora::runtime
