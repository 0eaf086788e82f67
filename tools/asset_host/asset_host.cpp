/*
 * Serves the front end's assets over HTTP on the loopback address until it is told to stop.
 * run_asset_host picks the asset source, binds the port, prints the origin and runs the io_context
 * on the calling thread. The accept loop starts one coroutine per connection, and each request
 * there goes through make_answer to app_context::serve_asset. SIGTERM, SIGINT or the end of
 * standard input stops the context, which makes run_asset_host return 0. The assets are shared as
 * const, so connections read them without changing them.
 */
#include "tools/asset_host/asset_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "backend/app_context/asset_serving.hpp"
#include "backend/app_context/embedded_assets.hpp"
#include "tools/asset_embedder/dist_folder.hpp"

namespace quillora::asset_host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// A request whose header or body exceeds these limits makes the read fail, which ends the
// connection without an answer.
constexpr std::size_t k_header_limit = 16 * 1024;
constexpr std::size_t k_body_limit = 64 * 1024;
// Completions yield the error code as part of a tuple, so a dropped connection is an ordinary
// value in the loops below and not an exception.
constexpr auto k_use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds k_accept_pause{50};

using answer_message = http::response<http::vector_body<std::uint8_t>>;

// Builds the complete answer without any I/O. The method is checked first, then the form of the
// target; only a GET or HEAD for a path reaches the asset lookup.
answer_message make_answer(const app_context::served_assets& assets, const std::string& origin,
                           const http::request<http::string_body>& request) {
  answer_message answer;
  answer.version(request.version());
  answer.keep_alive(request.keep_alive());
  answer.set(http::field::server, "quillora_asset_host");
  const auto method = request.method();
  if (method != http::verb::get && method != http::verb::head) {
    answer.result(http::status::method_not_allowed);
    answer.set(http::field::allow, "GET, HEAD");
    answer.set(http::field::content_type, "text/plain");
    const std::string_view text = "Only GET and HEAD are served";
    answer.body().assign(text.begin(), text.end());
    answer.prepare_payload();
    return answer;
  }
  const std::string_view target{request.target().data(), request.target().size()};
  // HTTP also allows targets such as "*" or a full URL, which do not name an asset path here.
  if (!target.starts_with('/')) {
    answer.result(http::status::bad_request);
    answer.set(http::field::content_type, "text/plain");
    const std::string_view text = "The request target must be a path";
    answer.body().assign(text.begin(), text.end());
    answer.prepare_payload();
    return answer;
  }
  // "/index.html?v=1" is looked up as "/index.html". With neither mark present, find_first_of
  // gives npos and substr keeps the whole target.
  const auto path = target.substr(0, target.find_first_of("?#"));
  auto served = app_context::serve_asset(assets, path, origin);
  answer.result(static_cast<unsigned>(served.status));
  answer.set(http::field::content_type, served.content_type);
  for (const auto& [name, value] : served.headers)
    answer.set(name, value);
  answer.body() = std::move(served.body);
  // Sets Content-Length from the current body, so it has to run after the body is moved in and
  // before HEAD clears it.
  answer.prepare_payload();
  // HEAD keeps the length of the body it does not get.
  if (method == http::verb::head)
    answer.body().clear();
  return answer;
}

// The parameters are taken by value so that the coroutine owns its socket, its origin and a share
// of the assets for as long as it is suspended.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const app_context::served_assets> assets,
                                       std::string origin) {
  beast::tcp_stream stream{std::move(socket)};
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, hence a new one for each round. `buffer` stays outside the
    // loop because a read may already have taken in bytes of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(k_header_limit);
    parser.body_limit(k_body_limit);
    // Restarted for each request, so the deadline also bounds how long an idle kept-alive
    // connection may wait for its next one.
    stream.expires_after(k_read_deadline);
    const auto [read_error, read] = co_await http::async_read(stream, buffer, parser, k_use_tuple);
    if (read_error)
      break;  // closed, too slow or malformed: nothing more is read from this peer
    auto answer = make_answer(*assets, origin, parser.get());
    stream.expires_after(k_write_deadline);
    const auto [write_error, written] = co_await http::async_write(stream, answer, k_use_tuple);
    if (write_error || !answer.keep_alive())
      break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Takes the acceptor by reference, so it must outlive the loop; run_asset_host keeps it on its
// stack while the context runs.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  std::shared_ptr<const app_context::served_assets> assets,
                                  std::string origin) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(k_use_tuple);
    if (error == asio::error::operation_aborted)
      co_return;
    if (error) {
      // A connection that failed before it was accepted, or no descriptor left: pause briefly so
      // that a lasting error does not spin.
      asio::steady_timer pause{acceptor.get_executor(), k_accept_pause};
      co_await pause.async_wait(k_use_tuple);
      continue;
    }
    // Spawned and not awaited, so a slow peer does not hold up the next accept. The completion
    // handler reports a failure of that connection while the loop goes on.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), assets, origin),
                   [](const std::exception_ptr& failure) {
                     if (!failure)
                       return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "asset_host: connection failed: %s\n", e.what());
                     }
                   });
  }
}

}  // namespace

// Reads the arguments as name and value pairs, so {"--port", "8080"} sets the port. A name without
// a value or an unknown name gives nullopt; an empty list gives the defaults, and the last of a
// repeated option counts.
std::optional<host_options> parse_host_options(const std::vector<std::string>& args) {
  host_options options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return std::nullopt;
    const auto& value = args[i + 1];
    if (args[i] == "--port") {
      // With only digits and at most five of them, std::stoul cannot throw. "70000" passes here
      // and is caught by the range check below.
      if (value.empty() || value.size() > 5 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      const auto port = std::stoul(value);
      if (port > 65535)
        return std::nullopt;
      options.port = static_cast<std::uint16_t>(port);
    } else if (args[i] == "--dist") {
      if (value.empty())
        return std::nullopt;
      options.dist = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int run_asset_host(const host_options& options) {
  std::shared_ptr<const app_context::served_assets> assets;
  if (options.dist) {
    auto folder = asset_embedder::folder_assets(*options.dist);
    if (!folder) {
      std::fprintf(stderr, "asset_host: %s\n", folder.error().message.c_str());
      return 1;
    }
    assets = std::make_shared<const app_context::served_assets>(std::move(*folder));
  } else {
    assets = std::make_shared<const app_context::served_assets>(
        app_context::table_assets(app_context::embedded_assets()));
  }

  // Shared with the stdin thread, which may still be blocked in a read when main returns.
  auto io = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor{*io};
  beast::error_code ec;
  const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), options.port};
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is printed. The address option has to be set before bind to have an effect on it.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "asset_host: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(options.port), ec.message().c_str());
    return 1;
  }
  // Asked of the socket and not taken from the options: for port 0 the system chooses a free port,
  // and the origin must name the real one.
  const auto port = acceptor.local_endpoint().port();
  std::string origin = "http://127.0.0.1:";
  origin += std::to_string(port);

  asio::signal_set signals{*io, SIGTERM, SIGINT};
  // An error here means that the wait was cancelled, not that a signal came.
  signals.async_wait([io](const beast::error_code& error, int) {
    if (!error)
      io->stop();
  });
  // Ties the host's life to its standard input: the bytes are thrown away, and the end of input or
  // a read error stops the context. Started with an input that is already at its end, the host
  // stops at once.
  std::thread{[io] {
    try {
      char chunk[256];
      while (std::fread(chunk, 1, sizeof chunk, stdin) > 0) {}
    } catch (...) {
      // Nothing here throws; the root still catches, and the host stops either way.
    }
    io->stop();
  }}.detach();

  asio::co_spawn(*io, accept_loop(acceptor, assets, origin), [](const std::exception_ptr& failure) {
    if (failure)
      std::fprintf(stderr, "asset_host: the accept loop failed\n");
  });

  // Printed only after listen() succeeded, so whoever reads the line can connect right away; early
  // connections wait in the backlog until run() starts.
  std::printf("listening %s\n", origin.c_str());
  // Standard output is normally buffered in full when it is a pipe, so without the flush a waiting
  // parent process would not see the line.
  std::fflush(stdout);
  try {
    io->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_host: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace quillora::asset_host
