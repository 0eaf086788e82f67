/*
 * Works out the two server URLs from environment variables. Each raw value, or the build's default
 * in its place, goes through the same trimming; the relay text is then also checked against the
 * desktop API's URL rule.
 */
#include "backend/app_shell/endpoint_config.hpp"
#include "backend/auth/desktop_api_url.hpp"
#include "backend/text/unicode.hpp"

// Deployment settings, passed in by the build for this file only.
#ifndef QUILLORA_DEFAULT_FUNCTIONS_URL
#error "QUILLORA_DEFAULT_FUNCTIONS_URL must be defined by the build"
#endif
#ifndef QUILLORA_DEFAULT_RELAY_URL
#error "QUILLORA_DEFAULT_RELAY_URL must be defined by the build"
#endif

namespace quillora::app_shell {

namespace {

constexpr std::string_view k_functions_variable = "SUPABASE_FUNCTIONS_URL";
constexpr std::string_view k_relay_variable = "RTT_SERVER_URL";

// White space off both ends, then every trailing "/"; empty means absent.
std::optional<std::string> normalize_url_text(std::string_view raw) {
  auto text = text::trim_white_space(raw);
  // White space has to go first, since a blank at the end would hide the slashes from this loop: "
  // host/api// " becomes "host/api", and " // " becomes empty.
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

std::string read_or_default(const env_getter& get, std::string_view name,
                            std::string_view fallback) {
  // Text that is set but empty counts as a value here, so it does not bring the default back.
  if (auto value = read_env_text(get, name)) {
    return std::move(*value);
  }
  return std::string(fallback);
}

}  // namespace

std::string_view default_functions_url() noexcept {
  return QUILLORA_DEFAULT_FUNCTIONS_URL;
}

std::string_view default_relay_url() noexcept {
  return QUILLORA_DEFAULT_RELAY_URL;
}

EndpointConfig normalize_rtt_server_url(std::string_view raw) {
  EndpointConfig config;
  // A URL that fails the check below is still kept; only the flag tells the two cases apart.
  config.relay_url = normalize_url_text(raw);
  // Only whether it passes is kept; the rule's error is dropped here.
  config.relay_url_valid =
      config.relay_url && auth::validate_desktop_api_url(*config.relay_url).has_value();
  return config;
}

EndpointConfig EndpointConfig::from_env(const env_getter& get) {
  const auto functions = read_or_default(get, k_functions_variable, default_functions_url());
  const auto relay = read_or_default(get, k_relay_variable, default_relay_url());
  // This call returns a fresh config, so `functions_url` has to be filled in after it.
  EndpointConfig config = normalize_rtt_server_url(relay);
  config.functions_url = normalize_url_text(functions);
  return config;
}

}  // namespace quillora::app_shell
