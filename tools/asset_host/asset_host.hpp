#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// quillora_asset_host: the front end over loopback HTTP, for browser tests of the pages.
//
// It answers every GET (and HEAD) with the answer the desktop shell gives its windows: the same
// resolver, types and headers (policy on pages, the allowed origin being the host's own
// "http://127.0.0.1:<port>"). Other methods get 405. Each connection reads a request within
// k_read_deadline and writes its answer within k_write_deadline, or is closed.
//
// Once it accepts, it writes exactly one line "listening http://127.0.0.1:<port>" to stdout, and
// runs until its stdin closes or it gets SIGTERM (or SIGINT); then it exits with 0. Options:
// `--port N` (default 0: the system picks one) and `--dist DIR`, which serves a folder through the
// same rules in place of the embedded table.
namespace quillora::asset_host {

inline constexpr std::chrono::seconds k_read_deadline{10};
inline constexpr std::chrono::seconds k_write_deadline{10};

struct host_options {
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> dist;
};

// Parses argv[1..]; nothing on an unknown option or a bad value.
[[nodiscard]] std::optional<host_options> parse_host_options(const std::vector<std::string>& args);

// Serves until stdin closes or a stop signal; the process's exit code. Call once, from main.
int run_asset_host(const host_options& options);

}  // namespace quillora::asset_host
