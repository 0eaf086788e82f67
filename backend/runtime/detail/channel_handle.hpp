#pragma once

// The ends of the channels (mpsc_channel, broadcast, watch) hold their channel's state through
// these handles, which tell the state once when an end lets go of it: on destruction, reset(), or
// being assigned over. A moved-from handle is empty and tells nothing.
//
//     channel_handle<State, close_channel>: move-only; calls state.close().
//     counted_sender<State>: copyable; every handle made from a state or copied from another
//         calls state.add_sender(), and each of them calls state.drop_sender() once.
//
// A handle is not itself thread-safe (like shared_ptr); the state's own calls are.

#include <memory>
#include <utility>

namespace quillora::runtime::detail {

struct close_channel {
  template <class State>
  static void release(State& state) {
    state.close();
  }
};

struct drop_sender {
  template <class State>
  static void release(State& state) {
    state.drop_sender();
  }
};

template <class State, class Release>
class channel_handle {
 public:
  channel_handle() noexcept = default;
  explicit channel_handle(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}
  channel_handle(channel_handle&&) noexcept = default;
  channel_handle& operator=(channel_handle&& other) noexcept {
    if (this != &other) {
      reset();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  channel_handle(const channel_handle&) = delete;
  channel_handle& operator=(const channel_handle&) = delete;
  ~channel_handle() { reset(); }

  // Lets go of the state now, as the destructor would.
  void reset() {
    if (auto state = std::move(m_state)) {
      Release::release(*state);
    }
  }

  bool valid() const noexcept { return m_state != nullptr; }
  State* operator->() const noexcept { return m_state.get(); }
  const std::shared_ptr<State>& shared() const noexcept { return m_state; }

 private:
  std::shared_ptr<State> m_state;
};

template <class State>
class counted_sender : public channel_handle<State, drop_sender> {
  using base = channel_handle<State, drop_sender>;

 public:
  counted_sender() noexcept = default;
  explicit counted_sender(std::shared_ptr<State> state) : base(added(std::move(state))) {}
  counted_sender(const counted_sender& other) : base(added(other.shared())) {}
  counted_sender(counted_sender&&) noexcept = default;
  counted_sender& operator=(const counted_sender& other) {
    if (this != &other) {
      counted_sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  counted_sender& operator=(counted_sender&&) noexcept = default;
  ~counted_sender() = default;

 private:
  static std::shared_ptr<State> added(std::shared_ptr<State> state) {
    if (state) {
      state->add_sender();
    }
    return state;
  }
};

}  // namespace quillora::runtime::detail
