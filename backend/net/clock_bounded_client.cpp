#include "backend/net/clock_bounded_client.hpp"

#include <exception>
#include <utility>

namespace quillora::net {

clock_bounded_client::clock_bounded_client(const boost::asio::any_io_executor& executor,
                                           http_client_options options, runtime::clock& clock,
                                           runtime::clock::duration limit) {
  try {
    m_http = std::make_shared<http_client>(executor, std::move(options));
  } catch (const std::exception&) {
    return;
  }
  const auto deadline = clock.steady_now() + limit;
  // The task holds the client and the flag, not this object: it may outlive a destructor that
  // has only requested its abort.
  auto expire = [http = m_http, timed_out = m_timed_out, &clock,
                 deadline]() -> boost::asio::awaitable<void> {
    co_await clock.sleep_until(deadline);
    timed_out->store(true);
    http->close();
  };
  m_limit = runtime::spawn(executor, std::move(expire));
}

clock_bounded_client::~clock_bounded_client() {
  if (m_http) {
    m_limit.abort();
    m_http->close();
  }
}

boost::asio::awaitable<void> clock_bounded_client::finish() {
  if (!m_http)
    co_return;
  m_limit.abort();
  (void)co_await m_limit.join();
}

}  // namespace quillora::net
