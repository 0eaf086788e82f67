#include "backend/auth/desktop_auth_handle.hpp"

#include <utility>

namespace quillora::auth {

using boost::asio::awaitable;

std::shared_ptr<DesktopAuthHandle> DesktopAuthHandle::available(
    std::shared_ptr<DesktopAuthRuntime> runtime) {
  return std::make_shared<DesktopAuthHandle>(std::move(runtime));
}

std::shared_ptr<DesktopAuthHandle> DesktopAuthHandle::unavailable() {
  return std::make_shared<DesktopAuthHandle>(nullptr);
}

awaitable<desktop_result<void>> DesktopAuthHandle::ensure_started() {
  if (!m_runtime)
    co_return unavailable_error();
  auto guard = co_await m_start_lock.lock();
  if (m_started)
    co_return desktop_result<void>{};
  auto started = co_await m_runtime->start();
  if (started)
    m_started = true;
  co_return started;
}

DesktopAuthSnapshot DesktopAuthHandle::snapshot() const {
  if (!m_runtime) {
    constexpr auto failure = unavailable_error();
    return DesktopAuthSnapshot{
        DesktopAuthFailure{std::string(failure.code), std::string(failure.message)}};
  }
  return m_runtime->snapshot();
}

awaitable<DesktopAuthSnapshot> DesktopAuthHandle::current_snapshot() {
  (void)co_await ensure_started();
  co_return snapshot();
}

awaitable<desktop_result<DesktopAuthSnapshot>> DesktopAuthHandle::create_pairing() {
  if (auto started = co_await ensure_started(); !started)
    co_return started.error();
  if (auto created = co_await m_runtime->create_pairing(); !created)
    co_return created.error();
  co_return m_runtime->snapshot();
}

awaitable<desktop_result<DesktopAuthSnapshot>> DesktopAuthHandle::cancel_pairing() {
  if (auto started = co_await ensure_started(); !started)
    co_return started.error();
  if (auto cancelled = co_await m_runtime->cancel_pairing(); !cancelled)
    co_return cancelled.error();
  co_return m_runtime->snapshot();
}

awaitable<desktop_result<DesktopAuthSnapshot>> DesktopAuthHandle::logout() {
  if (!m_runtime)
    co_return unavailable_error();
  if (auto out = co_await m_runtime->logout(); !out)
    co_return out.error();
  co_return m_runtime->snapshot();
}

}  // namespace quillora::auth
