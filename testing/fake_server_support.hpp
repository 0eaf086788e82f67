#pragma once

// What the fake servers share beyond listening (used by their sources only, not by tests): the
// scripts and records that the test thread and the server thread share, header lookups, and the
// coroutine that takes an accepted socket through the TLS handshake and hands the stream on, as a
// server_stream whichever it is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "testing/local_server.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

using header_list = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, and how many there are; names compare without regard to
// ASCII case.
[[nodiscard]] std::optional<std::string> find_header(const header_list& headers,
                                                     std::string_view name);
[[nodiscard]] std::size_t count_headers(const header_list& headers, std::string_view name);

// A message's header fields, in order, as received.
[[nodiscard]] header_list recorded_headers(const boost::beast::http::fields& fields);

// Whether `route` ("a/b/c") matches `pattern` segment by segment, where a "*" segment matches any
// one segment.
[[nodiscard]] bool route_matches(std::string_view pattern, std::string_view route);

// The scripts a test queued, taken one per connection (or request) by the server thread, and the
// records of what the server saw, which the test thread reads and waits for. Thread-safe; waits
// are bounded.
template <class Script, class Record>
class script_book {
 public:
  void add_script(Script script) {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
  }

  // Appends `record` and takes the next queued script, if any, in one step. Returns the new
  // record's index.
  std::pair<std::size_t, std::optional<Script>> record_and_take(Record record) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
    m_changed.notify_all();
    std::optional<Script> script;
    if (!m_scripts.empty()) {
      script.emplace(std::move(m_scripts.front()));
      m_scripts.pop_front();
    }
    return {m_records.size() - 1, std::move(script)};
  }

  // Changes record `index` (one that record_and_take returned) and wakes the waiters.
  template <class Change>
  void update(std::size_t index, Change change) {
    std::lock_guard lock(m_mutex);
    change(m_records[index]);
    m_changed.notify_all();
  }

  [[nodiscard]] std::size_t record_count() const {
    std::lock_guard lock(m_mutex);
    return m_records.size();
  }

  // A copy of record `index` as it is now; an empty record past the end.
  [[nodiscard]] Record record(std::size_t index) const {
    std::lock_guard lock(m_mutex);
    if (index >= m_records.size()) {
      return {};
    }
    return m_records[index];
  }

  // Waits until `done(records)` holds, for `timeout` at most; false on timeout.
  template <class Predicate>
  [[nodiscard]] bool wait(std::chrono::milliseconds timeout, Predicate done) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return done(std::as_const(m_records)); });
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::deque<Script> m_scripts;   // guarded by m_mutex
  std::vector<Record> m_records;  // guarded by m_mutex
};

namespace detail {

// One accepted connection, on the server thread. Under TLS the server handshake comes first
// (5 s at most); a failed one (a client that refused our certificate, for instance) ends the
// connection unserved.
template <class Serve>
boost::asio::awaitable<void> serve_accepted(boost::asio::ip::tcp::socket socket,
                                            boost::asio::ssl::context* tls, Serve serve) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  try {
    beast::tcp_stream tcp(std::move(socket));
    if (tls == nullptr) {
      // clang-tidy takes the coroutine frame's own copy of `socket`, which each co_await reaches,
      // for a use of the moved-from parameter.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      co_await serve(server_stream(std::move(tcp)));
      co_return;
    }
    server_stream::tls_stream secure(std::move(tcp), *tls);
    beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(5));
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    beast::get_lowest_layer(secure).expires_never();
    co_await serve(server_stream(std::move(secure)));
  } catch (const std::exception&) {
    // A fake must never take the test process down; the test sees the connection end.
  }
}

}  // namespace detail

// Starts `server` and serves every connection it accepts with `serve(stream)`, a coroutine on
// the server thread that takes a server_stream (plain, or TLS with its handshake done). `serve`
// is copied for every connection.
template <class Serve>
void serve_streams(local_server& server, Serve serve) {
  boost::asio::ssl::context* tls = server.uses_tls() ? &server.tls_context() : nullptr;
  auto executor = server.executor();
  server.start([serve = std::move(serve), tls, executor](boost::asio::ip::tcp::socket socket) {
    boost::asio::co_spawn(executor, detail::serve_accepted(std::move(socket), tls, serve),
                          boost::asio::detached);
  });
}

}  // namespace quillora::testing
