#include "backend/commands/dispatcher.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/runtime/spawn.hpp"

namespace quillora::commands {

namespace {

void answer(shell::reply_handle& reply, command_reply outcome) {
  // A second answer cannot happen here: the handle was taken from the request for this call.
  if (outcome.status == reply_status::ok)
    (void)reply.succeed(std::move(outcome.body));
  else
    (void)reply.fail(std::move(outcome.body));
}

invoke_request take_request(shell::page_request& request) {
  return invoke_request{std::move(request.command), std::move(request.payload),
                        std::move(request.window_label), std::move(request.channels)};
}

boost::asio::awaitable<void> run_command(std::shared_ptr<const command_bodies> bodies,
                                         command_id id, invoke_request request,
                                         shell::reply_handle reply) {
  try {
    auto outcome = co_await (*bodies)[static_cast<std::size_t>(id)].async(request);
    answer(reply, std::move(outcome));
  } catch (const std::exception&) {
    // The reply handle answers the page as it goes.
  }
}

}  // namespace

command_dispatcher::command_dispatcher(boost::asio::any_io_executor executor, command_bodies bodies)
    : m_executor(std::move(executor)) {
  for (const auto& command : k_commands) {
    const auto& body = bodies[static_cast<std::size_t>(command.id)];
    const bool sync = command.kind == command_kind::sync;
    if ((sync && (!body.sync || body.async)) || (!sync && (!body.async || body.sync)))
      throw std::invalid_argument("command " + std::string(command.name) +
                                  " has no body of its kind");
  }
  m_bodies = std::make_shared<const command_bodies>(std::move(bodies));
}

bool command_dispatcher::invoke_handler(shell::page_request& request) const {
  const auto id = find_command(request.command);
  if (!id)
    return false;
  auto reply = std::move(request.reply);
  auto call = take_request(request);
  if (info(*id).kind == command_kind::sync) {
    try {
      answer(reply, (*m_bodies)[static_cast<std::size_t>(*id)].sync(call));
    } catch (const std::exception&) {
      // Answered by the handle as it goes, below.
    }
    return true;
  }
  try {
    runtime::spawn(m_executor, run_command(m_bodies, *id, std::move(call), std::move(reply)));
  } catch (const std::exception&) {
    // Not started (no memory): the handle, if it was not moved into the task, answers the page.
  }
  return true;
}

}  // namespace quillora::commands
