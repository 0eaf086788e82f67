#include "backend/runtime/spawn.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace quillora::runtime::detail {

namespace {

namespace asio = boost::asio;
using io_executor = asio::io_context::executor_type;
using tracked_io_executor =
    decltype(asio::prefer(std::declval<io_executor>(), asio::execution::outstanding_work.tracked));

// The io_context behind `ex` when its target is one of the given executor types (or a strand
// of one).
template <class... Executors>
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  asio::io_context* found = nullptr;
  const auto probe = [&]<class E>(E*) {
    if (found) {
      return;
    }
    if (const auto* e = ex.target<E>()) {
      found = &e->context();
    } else if (const auto* s = ex.target<asio::strand<E>>()) {
      found = &s->get_inner_executor().context();
    }
  };
  (probe(static_cast<Executors*>(nullptr)), ...);
  return found;
}

}  // namespace

asio::strand<io_executor> make_task_strand(const asio::any_io_executor& ex) {
  asio::io_context* io = io_context_of<io_executor, tracked_io_executor>(ex);
  if (!io) {
    throw std::invalid_argument("spawn: the executor does not belong to an io_context");
  }
  return asio::make_strand(io->get_executor());
}

void task_state_base::request_abort() {
  {
    std::lock_guard lk(mutex);
    if (finished || abort_requested) {
      return;
    }
    abort_requested = true;
  }
  // Emitting on the task's strand keeps the emission from racing the task itself, which
  // installs and clears cancellation handlers as it awaits. The work guard outlives post(),
  // which may be called from a thread outside the io_context.
  const auto work = boost::asio::prefer(strand, boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard lk(self->mutex);
      if (self->finished) {
        return;
      }
    }
    self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool task_state_base::abort_was_requested() const {
  std::lock_guard lk(mutex);
  return abort_requested;
}

bool task_state_base::is_finished() const {
  std::lock_guard lk(mutex);
  return finished;
}

}  // namespace quillora::runtime::detail
