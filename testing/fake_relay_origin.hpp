#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/local_server.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {

// The relay server as the program meets it: one origin (http, or https with a certificate made at
// test time) that serves the relay's speech socket and its HTTP routes on one port. A WebSocket
// upgrade for the path "/ws/tts" (any query) is scripted and recorded as by `speech()`; every
// other request, an upgrade for another path included, as by `http()`.
//
// `speech()` and `http()` are full fakes of their own, used here for their scripts and records:
// their own ports are not meant to be used, and their `url` names those ports, not this one.
// Thread rules as theirs: the scripts and records are thread-safe, the serving runs on this
// origin's one server thread.
class fake_relay_origin {
 public:
  explicit fake_relay_origin(std::optional<pem_identity> tls_identity = std::nullopt);
  ~fake_relay_origin();
  fake_relay_origin(const fake_relay_origin&) = delete;
  fake_relay_origin& operator=(const fake_relay_origin&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port><path>", or "https://localhost:<port><path>" under TLS: with the
  // empty path, the origin to give the program as its relay URL.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // The scripts and records of the "/ws/tts" upgrades (with `k_echo_request_id`).
  [[nodiscard]] fake_provider& speech() noexcept { return m_speech; }
  // The answers and records of every other request.
  [[nodiscard]] fake_relay& http() noexcept { return m_http; }

 private:
  fake_provider m_speech;
  fake_relay m_http;
  local_server m_server;
};

}  // namespace quillora::testing
