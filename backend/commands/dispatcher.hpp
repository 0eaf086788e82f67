#pragma once

#include <array>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/commands/command_item.hpp"
#include "backend/commands/command_table.hpp"
#include "backend/commands/replies.hpp"
#include "shell/shell.hpp"

// The shell's handler for every page command: finds the command by its name and answers it.
//
// Synchronous commands run inside invoke_handler, on the thread the shell delivers the request
// on (its main thread), and have replied before it returns; they never wait. An asynchronous
// command moves the whole request into a task of its own on the run-time's executor and
// invoke_handler returns at once; the task replies when the body is done. The tasks are
// detached: nothing cancels them, several calls (of the same command too) may run at the same
// time, and what must be ordered is ordered by the bodies' own locks.
//
// Every handled request is answered exactly once. A body that throws (a broken invariant, no
// memory) ends its call only: the request's reply handle then answers "Command {name} ended
// without a reply". A name that is no command is left to the shell, which answers "Command
// {name} not found".
namespace quillora::commands {

// The work of one command, of the command's own kind. It reads its arguments from the request
// (context arguments it holds itself: the command context, the shell) and yields the reply.
struct command_body {
  std::function<command_reply(const invoke_request&)> sync;
  std::function<boost::asio::awaitable<command_reply>(const invoke_request&)> async;
};

using command_bodies = std::array<command_body, k_command_count>;

class command_dispatcher {
 public:
  // Every command must have its body, of its kind (synchronous or asynchronous as the command
  // table says): std::invalid_argument names the first one that has not. `executor` is the
  // run-time's, where the asynchronous commands run.
  command_dispatcher(boost::asio::any_io_executor executor, command_bodies bodies);

  // True when `request` names a command: it has been answered (synchronous) or handed to its
  // task (asynchronous), and the request's reply handle moved out of it. False, and the request
  // untouched, for any other name.
  bool invoke_handler(shell::page_request& request) const;

 private:
  boost::asio::any_io_executor m_executor;
  // Shared with the running tasks, which may outlive the dispatcher.
  std::shared_ptr<const command_bodies> m_bodies;
};

}  // namespace quillora::commands
