/*
 * Carries the one answer of a page request from the back end to the shell's sink, and builds the
 * small texts and menu items that go with it. succeed(), fail() and the destructor's fallback all
 * end in answer(), where one atomic flag in the heap-held state lets a single reply through.
 * Moving a handle moves that state and leaves the source empty, which counts as answered.
 */
#include "shell/shell.hpp"

#include <utility>

#include "backend/json/writer.hpp"

namespace quillora::shell {

namespace {
constexpr std::string_view k_already_answered = "the request was already answered";
constexpr std::string_view k_empty_handle = "the reply handle holds no request";
}  // namespace

reply_handle::reply_handle(std::string command, sink deliver) : m_state(std::make_unique<state>()) {
  m_state->command = std::move(command);
  m_state->deliver = std::move(deliver);
}

reply_handle& reply_handle::operator=(reply_handle&& other) noexcept {
  if (this != &other) {
    // The replaced request must get its fallback reply before its state is overwritten; the
    // self-assignment test keeps a handle from ending its own pending request.
    answer_if_pending();
    m_state = std::move(other.m_state);
  }
  return *this;
}

reply_handle::~reply_handle() {
  answer_if_pending();
}

shell_result<void> reply_handle::succeed(std::string json) {
  return answer(page_reply{true, std::move(json)});
}

shell_result<void> reply_handle::fail(std::string json) {
  return answer(page_reply{false, std::move(json)});
}

bool reply_handle::answered() const noexcept {
  return !m_state || m_state->answered.load(std::memory_order_acquire);
}

shell_result<void> reply_handle::answer(page_reply reply) {
  if (!m_state)
    return shell_error{std::string(k_empty_handle)};
  // One exchange decides which of two racing answers wins; the loser reaches no page.
  if (m_state->answered.exchange(true, std::memory_order_acq_rel))
    return shell_error{std::string(k_already_answered)};
  // The flag is already set here, so a sink that throws does not reopen the request for a second
  // answer.
  if (m_state->deliver)
    m_state->deliver(std::move(reply));
  return {};
}

void reply_handle::answer_if_pending() noexcept {
  if (!m_state || m_state->answered.load(std::memory_order_acquire))
    return;
  // Building the text can throw as well as the sink, and this function is noexcept, so both stay
  // inside the try.
  try {
    (void)answer(
        page_reply{false, json_text("Command " + m_state->command + " ended without a reply")});
  } catch (...) {
    // A sink that throws while the handle is destroyed has nobody left to tell.
  }
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

tray_menu_item menu_item(std::string id, std::string text) {
  tray_menu_item item;
  item.id = std::move(id);
  item.text = std::move(text);
  return item;
}

tray_menu_item menu_separator() {
  tray_menu_item item;
  item.separator = true;
  return item;
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string command_not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace quillora::shell
