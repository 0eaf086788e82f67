#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/app_shell/environment.hpp"

namespace quillora::app_shell {

// Where the two servers are, read once at start-up (main thread, before the event loop).
struct EndpointConfig {
  // Normalised `RTT_SERVER_URL` (the relay server); absent when empty after normalisation.
  std::optional<std::string> relay_url;
  // Normalised `SUPABASE_FUNCTIONS_URL` (the hosted functions); absent when empty after
  // normalisation.
  std::optional<std::string> functions_url;
  // The relay URL is present and passes the desktop API's base-URL rule.
  bool relay_url_valid = false;

  // Reads both variables through `get`. An unset variable, or one whose value is not valid
  // UTF-8, falls back to the built-in default; a variable set to white space or slashes only
  // leaves its URL absent. Never fails: what a missing or invalid URL switches off is decided
  // by the caller.
  [[nodiscard]] static EndpointConfig from_env(const env_getter& get = process_environment);
};

// Fills the two relay members from the raw relay text; `functions_url` stays absent.
[[nodiscard]] EndpointConfig normalize_rtt_server_url(std::string_view raw);

// The built-in URLs, fixed at build time (CMake cache variables QUILLORA_DEFAULT_FUNCTIONS_URL and
// QUILLORA_DEFAULT_RELAY_URL), not yet normalised.
[[nodiscard]] std::string_view default_functions_url() noexcept;
[[nodiscard]] std::string_view default_relay_url() noexcept;

}  // namespace quillora::app_shell
