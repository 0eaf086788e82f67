/*
 * Runs the built host as a child process and talks to it over loopback, so pages, headers, the
 * read deadline and the exit are checked from outside; only the option parser is called
 * in-process. A server test starts the child, waits for its first stdout line to learn the port,
 * then connects to it. Embedded pages and policies are compared with what the back end's own
 * functions yield. SIGTERM, a closed stdin or the destructor ends the child.
 */
#include "tools/asset_host/asset_host.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/app_context/asset_serving.hpp"
#include "backend/app_context/asset_table.hpp"
#include "backend/app_context/content_policy.hpp"
#include "backend/app_context/embedded_assets.hpp"
#include "testing/beside_this_program.hpp"
#include "testing/polling.hpp"
#include "tools/asset_embedder/dist_folder.hpp"

namespace quillora::asset_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Generous upper bounds for a loaded machine; nothing waits for them when all goes well.
constexpr auto k_start_limit = 30s;
constexpr auto k_exchange_limit = 30s;
constexpr auto k_exit_limit = 30s;

// The host as a child process with a pipe on its stdin and one on its stdout.
class host_process {
 public:
  explicit host_process(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_text{
        quillora::testing::beside_this_program(QUILLORA_ASSET_HOST_PATH)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after the last insert, since a growing vector would move the
    // strings and leave them dangling.
    for (auto& arg : argv_text)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // argv is ready before the fork, so the child only rewires descriptors and calls execve. Each
    // side closes the ends it does not use: a write end of stdin left open in the child would keep
    // it from ever seeing its stdin close.
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
  }

  ~host_process() {
    close_stdin();
    // A process that wait_exit has reaped is left alone, because its pid may already belong to
    // another one; otherwise SIGKILL ends it and waitpid leaves no zombie.
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0)
      ::close(m_stdout);
  }

  // The first line the host writes, or nothing when none comes within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    std::string line;
    // Fixed once, so the polls for single bytes share one limit instead of each getting a new one.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return std::nullopt;
      pollfd fd{m_stdout, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char c = 0;
      if (::read(m_stdout, &c, 1) != 1)
        return std::nullopt;
      if (c == '\n')
        return line;
      line += c;
    }
  }

  void close_stdin() {
    if (m_stdin >= 0) {
      ::close(m_stdin);
      // The destructor calls this again; the -1 keeps it from closing a number that was reused.
      m_stdin = -1;
    }
  }

  void terminate() { ::kill(m_pid, SIGTERM); }

  // The exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the polling goes on until it is
    // reaped.
    const bool ended = quillora::testing::poll_until(
        limit, [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
    if (!ended)
      return std::nullopt;
    m_exited = true;
    // This is the raw wait status, not the exit code: read it with WIFEXITED and WEXITSTATUS.
    return status;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  bool m_exited = false;
};

// The port of "listening http://127.0.0.1:<port>".
std::uint16_t port_of(const std::string& line) {
  const std::string prefix = "listening http://127.0.0.1:";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
}

using response = http::response<http::string_body>;

response exchange(std::uint16_t port, http::verb method, std::string_view target) {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // One expiry spans connect, write and read together. Beast applies it to asynchronous operations
  // only, hence the handler chain for what is a plain sequence.
  stream.expires_after(k_exchange_limit);
  response answer;
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(false);
  // HEAD answers carry a length without a body; the parser must be told.
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  stream.async_connect(
      asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), port}, [&](beast::error_code ec) {
        if (ec)
          return;
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
          if (ec)
            return;
          http::async_read(stream, buffer, parser, [&](beast::error_code, std::size_t) {});
        });
      });
  io.run();
  answer = parser.release();
  return answer;
}

std::string as_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string{};
}

std::string embedded_policy() {
  std::vector<std::string> hashes(app_context::embedded_assets().script_hashes.begin(),
                                  app_context::embedded_assets().script_hashes.end());
  return app_context::page_policy_header(hashes);
}

TEST(AssetHostTest, ServesTheEmbeddedPagesOverLoopback) {
  host_process host{{}};
  const auto line = host.read_line(k_start_limit);
  ASSERT_TRUE(line);
  const auto port = port_of(*line);
  std::string origin = "http://127.0.0.1:";
  origin += std::to_string(port);

  // The page is found without its .html, and the query and fragment play no part in the lookup.
  const auto page = exchange(port, http::verb::get, "/controls?from=test#top");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  EXPECT_EQ(page["Content-Security-Policy"], embedded_policy());
  EXPECT_EQ(page[http::field::access_control_allow_origin], origin);
  EXPECT_EQ(page.body(),
            as_text(app_context::read_asset(app_context::embedded_assets(), "/controls.html")));

  const auto index = exchange(port, http::verb::get, "/");
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_EQ(index.body(),
            as_text(app_context::read_asset(app_context::embedded_assets(), "/index.html")));

  const auto head = exchange(port, http::verb::head, "/");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(index.body().size()));
  EXPECT_TRUE(head.body().empty());

  for (const auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
    const auto refused = exchange(port, method, "/");
    EXPECT_EQ(refused.result_int(), 405);
    EXPECT_EQ(refused[http::field::allow], "GET, HEAD");
  }

  // The pipe on stdin is still open here, so it is the signal that ends the host.
  host.terminate();
  const auto status = host.wait_exit(k_exit_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(AssetHostTest, ServesAFolderWithItsScriptHashAndStopsWhenStdinCloses) {
  const auto dir = std::filesystem::temp_directory_path() /
                   std::string{"quillora_asset_host_"}.append(std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  const std::string script = "console.log('built in the test');\n";
  // Each temporary stream is flushed and closed at the end of its statement, so the files are
  // complete before the host starts.
  std::ofstream{dir / "index.html"} << "<!doctype html><p>folder page</p>\n";
  std::ofstream{dir / "assets" / "main-test.js"} << script;

  host_process host{{"--dist", dir.string(), "--port", "0"}};
  const auto line = host.read_line(k_start_limit);
  ASSERT_TRUE(line);
  const auto port = port_of(*line);

  // No file has this name, so the answer is index.html with status 200, not a 404.
  const auto page = exchange(port, http::verb::get, "/anything");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), "<!doctype html><p>folder page</p>\n");
  const std::vector<std::uint8_t> script_bytes(script.begin(), script.end());
  // The policy names the script by a hash of its bytes, computed here from the same text that was
  // written to the file.
  const std::vector<std::string> hashes{asset_embedder::script_hash_source(script_bytes)};
  EXPECT_EQ(page["Content-Security-Policy"], app_context::page_policy_header(hashes));

  const auto js = exchange(port, http::verb::get, "/assets/main-test.js");
  EXPECT_EQ(js[http::field::content_type], "text/javascript");
  EXPECT_EQ(js.body(), script);
  EXPECT_EQ(js.count("Content-Security-Policy"), 0u);

  // Nothing outside the folder: a dot segment is never looked up.
  const auto escape = exchange(port, http::verb::get, "/..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(escape.body(), "<!doctype html><p>folder page</p>\n");

  host.close_stdin();
  const auto status = host.wait_exit(k_exit_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::filesystem::remove_all(dir);
}

// Real time: the host's own read deadline, which no test clock reaches.
TEST(AssetHostTest, ARequestThatNeverEndsIsClosedAtTheReadDeadline) {
  host_process host{{}};
  const auto line = host.read_line(k_start_limit);
  ASSERT_TRUE(line);
  const auto port = port_of(*line);

  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  socket.connect({asio::ip::address_v4::loopback(), port});
  const auto started = std::chrono::steady_clock::now();
  // The blank line that ends the header block is left out, so the host keeps waiting for more.
  const std::string_view partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  asio::write(socket, asio::buffer(partial));

  beast::error_code read_error;
  bool closed = false;
  char byte = 0;
  // An asynchronous read lets run_for bound the wait; a blocking one would hang if the host never
  // closed.
  socket.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) {
    read_error = ec;
    closed = true;
  });
  // Returns as soon as the read completes; the full 40 s, 10 for the deadline and 30 of slack,
  // pass only on a failure.
  io.run_for(k_read_deadline + k_exchange_limit);
  ASSERT_TRUE(closed) << "the host kept a stalled request open";
  // End of file means a close without an answer, since a first byte would complete the read with
  // no error.
  EXPECT_EQ(read_error, asio::error::eof);
  // The lower bound is 9.5 s, so a host that closed at once would fail. The 500 ms allow for its
  // clock starting before `started` is taken.
  EXPECT_GE(std::chrono::steady_clock::now() - started, k_read_deadline - 500ms);
}

TEST(AssetHostTest, RefusesBadOptions) {
  // In turn: a missing value, one above the 16-bit maximum of 65535, a negative number, a digit
  // with a trailing letter, an empty folder and an unknown option.
  const std::vector<std::vector<std::string>> bad{{"--port"},       {"--port", "65536"},
                                                  {"--port", "-1"}, {"--port", "8x"},
                                                  {"--dist", ""},   {"--verbose", "1"}};
  for (const auto& args : bad)
    EXPECT_FALSE(parse_host_options(args)) << args[0];
  const auto good = parse_host_options({"--port", "8080", "--dist", "/tmp/x"});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->port, 8080);
  EXPECT_EQ(good->dist, std::filesystem::path{"/tmp/x"});
}

}  // namespace
}  // namespace quillora::asset_host
