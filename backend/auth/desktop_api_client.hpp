#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/auth/desktop_records.hpp"
#include "backend/auth/installation_key.hpp"
#include "backend/credentials/secret_string.hpp"
#include "backend/net/resolver.hpp"
#include "backend/net/tls.hpp"
#include "backend/runtime/clock.hpp"

// The one way desktop pairing talks to the relay server's desktop API: every request signed with
// the installation key, bounded in time and size, and every failure one `DesktopAuthError`.
namespace quillora::auth {

// Connecting (name lookup, TCP, TLS) must finish within this, on the real clock: the HTTP
// client's own connect limit.
inline constexpr std::chrono::seconds k_desktop_connect_limit{5};
// One request from the start of connecting to the end of its body, measured on the client's
// `runtime::clock`.
inline constexpr std::chrono::seconds k_desktop_request_limit{10};
// The largest answer body read, declared or streamed.
inline constexpr std::size_t k_desktop_body_limit = 65536;

// Seams for tests; the program leaves both empty.
struct desktop_api_client_options {
  net::tls_options tls;       // an extra trust anchor
  net::resolve_step resolve;  // a scripted name lookup; empty: the system resolver
};

// Immutable after `create` and shared; any number of requests may run at once from any tasks
// and threads, each on a connection of its own. Lifetime: `clock` must outlive the client and
// every request started on it.
class DesktopApiClient {
 public:
  // The relay URL must pass `validate_desktop_api_url`; an https client whose TLS set-up fails
  // (a bad extra anchor) is refused too. Both are `desktop_api_unavailable`. Writes no line.
  [[nodiscard]] static desktop_result<std::shared_ptr<const DesktopApiClient>> create(
      std::string_view relay_url, std::shared_ptr<const InstallationKey> key, runtime::clock& clock,
      desktop_api_client_options options = {});

  // The bare origin with the path "/".
  [[nodiscard]] const boost::urls::url& base_url() const noexcept { return m_base; }
  [[nodiscard]] const InstallationKey& key() const noexcept { return *m_key; }
  [[nodiscard]] runtime::clock& clock() const noexcept { return m_clock; }
  [[nodiscard]] const desktop_api_client_options& options() const noexcept { return m_options; }

  // GET "/api/v1/desktop/entitlements" with the bearer token, expecting 200: the accepted
  // entitlement. The registered id must pass rule U and the token rule K, else
  // `invalid_response` and nothing is sent; a refused answer keeps its status (401 tells a
  // caller to renew). Changes nothing.
  [[nodiscard]] boost::asio::awaitable<desktop_result<AccountEntitlementWire>> entitlements(
      std::string registered_id, credentials::secret_string access_token) const;

  // Use `create`.
  DesktopApiClient(boost::urls::url base, std::shared_ptr<const InstallationKey> key,
                   runtime::clock& clock, desktop_api_client_options options);

 private:
  boost::urls::url m_base;
  std::shared_ptr<const InstallationKey> m_key;
  runtime::clock& m_clock;
  desktop_api_client_options m_options;
};

// The target of a request path: every leading "/" removed, characters outside the URL's path set
// percent-encoded, and the rest resolved against the base URL (dot segments removed). It must keep
// the base's origin and carry no query and no fragment; else `desktop_api_unavailable`.
[[nodiscard]] desktop_result<boost::urls::url> desktop_request_url(const boost::urls::url& base,
                                                                   std::string_view path);

// One signed request and its answer, with no retry, in this order (the first failure ends it):
//  1. The target URL (`desktop_request_url`).
//  2. The signature over the method, the target's path as sent, the body and the installation
//     (`sign_request` at the clock's UTC time); a refusal is `invalid_request`, nothing is sent.
//  3. The headers, in this order: "X-Quillora-Timestamp", "X-Quillora-Nonce",
//     "X-Quillora-Signature", "X-Quillora-Installation" (with an installation), "Authorization"
//     "Bearer <token>" (with a token), "Content-Type" "application/json" (with a body). An empty
//     body sends zero bytes.
//  4. Send and wait for the head; no redirect is followed. No answer: `request_timeout` when
//     the connect limit (5 s), the request limit (10 s on the clock) or the connection timed
//     out, else `network_unavailable`.
//  5. The body, at most 65,536 bytes (a larger declared length is refused before reading, a
//     longer body as soon as it shows): `invalid_response`; a failed read as in step 4.
//  6. A status outside 200 to 299: `desktop_error_from_answer`. A success status other than
//     `expected_status`: `invalid_response`. Otherwise the body.
// Writes nothing anywhere. Cancelling the awaiting coroutine ends the request at once. Runs on
// the caller's executor.
[[nodiscard]] boost::asio::awaitable<desktop_result<std::string>> send_signed_request(
    const DesktopApiClient& client, boost::beast::http::verb method, std::string path,
    credentials::secret_string body, std::optional<std::string> installation,
    std::optional<credentials::secret_string> access_token,
    std::optional<unsigned> expected_status);

}  // namespace quillora::auth
