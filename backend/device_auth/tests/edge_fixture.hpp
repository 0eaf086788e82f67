#pragma once

// The edge client against the scripted fake server on 127.0.0.1, on a manual clock, with the
// diagnostic lines of each call captured.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "backend/device_auth/edge_client.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/fake_relay.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::device_auth::edge_testing {

// Every secret these suites hand out holds this marker, and nothing else they use does: CTest
// runs the suite under testing/scripts/scan-secrets.sh --marker, which fails on any output that
// holds it.
inline constexpr std::string_view k_secret_marker = "sEcReT";

inline std::string secret_text(std::string_view kind) {
  return std::string(kind) + "-" + std::string(k_secret_marker) + "-7f3a";
}

inline quillora::testing::relay_response answer(unsigned status, std::string body) {
  quillora::testing::relay_response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

inline quillora::testing::relay_response ok(std::string body) {
  return answer(200, std::move(body));
}

// The diagnostic lines as `edge_exchange` writes them.
inline std::string request_line(std::string_view method, std::string_view path) {
  return "[quillora:device-auth-http] request method=" + std::string(method) +
         " path=" + std::string(path) + "\n";
}
inline std::string response_line(std::string_view path, unsigned status) {
  return "[quillora:device-auth-http] response path=" + std::string(path) +
         " status=" + std::to_string(status) + "\n";
}

class EdgeFixture : public ::testing::Test {
 protected:
  // The base the program is usually given: the function's URL without a trailing "/".
  std::string base(std::string_view path = "/functions/v1/device-auth") const {
    return m_relay->url(path);
  }

  std::shared_ptr<EdgeClient> make_client(const std::string& base_url,
                                          edge_client_options options = {}) {
    auto made = EdgeClient::create(base_url, m_clock, std::move(options));
    if (!made) {
      ADD_FAILURE() << "create failed: " << made.error().code << ": " << made.error().message;
      return nullptr;
    }
    return *made;
  }

  std::shared_ptr<EdgeClient> client() {
    if (!m_client)
      m_client = make_client(base());
    return m_client;
  }

  // Runs one operation to its end and keeps the lines it wrote in `m_lines`.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    ::testing::internal::CaptureStderr();
    auto got = quillora::testing::run_awaitable(m_pool.executor(), std::move(op),
                                                std::chrono::seconds(20));
    m_lines = ::testing::internal::GetCapturedStderr();
    return got;
  }

  // Starts one operation and returns at once; the lines are not captured.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }

  // True once exactly `count` tasks sleep on the manual clock (the request limits).
  bool wait_for_sleepers(std::size_t count) {
    (void)quillora::testing::poll_until(
        std::chrono::seconds(10), [&] { return m_clock.sleeper_count() == count; },
        std::chrono::milliseconds(1));
    return m_clock.sleeper_count() == count;
  }

  // The pool outlives the clock, the clock the client.
  quillora::testing::io_thread_pool m_pool{4};
  runtime::manual_clock m_clock;
  std::optional<quillora::testing::fake_relay> m_relay{std::in_place};
  std::shared_ptr<EdgeClient> m_client;
  std::string m_lines;
};

}  // namespace quillora::device_auth::edge_testing
