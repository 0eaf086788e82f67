#pragma once

// The desktop API client against the fake desktop API on 127.0.0.1 (http, or TLS with a
// certificate made at test time), on a manual clock that the fake shares for its time stamps, with
// an installation key made for the test and listed for the scan of the suite's output.

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "backend/auth/desktop_api_client.hpp"
#include "backend/auth/installation_key.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/text/base64.hpp"
#include "testing/fake_desktop_api.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/secret_list.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::auth::testing_support {

// A key from a new random seed; the seed's text is listed as a secret.
inline std::shared_ptr<const InstallationKey> make_test_key() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    ADD_FAILURE() << "no random seed";
  }
  quillora::testing::note_secret(text::encode_base64url(seed));
  return InstallationKey::from_seed(seed);
}

inline quillora::testing::relay_response json_response(unsigned status, std::string body) {
  quillora::testing::relay_response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The fake's settings on `clock`'s time.
inline quillora::testing::desktop_api_settings settings_on(runtime::clock& clock) {
  quillora::testing::desktop_api_settings settings;
  settings.now = [&clock] {
    return clock.system_now();
  };
  return settings;
}

class DesktopApiFixture : public ::testing::Test {
 protected:
  // A fake over TLS with the test certificate of "localhost", or over http.
  std::unique_ptr<quillora::testing::fake_desktop_api> make_fake(bool tls) {
    quillora::testing::fake_desktop_api_options options;
    if (tls) {
      options.tls_identity = quillora::testing::get_test_certificates().localhost;
    }
    options.settings = settings_on(m_clock);
    return std::make_unique<quillora::testing::fake_desktop_api>(std::move(options));
  }

  // A client of `origin` with this suite's key, trusting the test authority.
  std::shared_ptr<const DesktopApiClient> make_client(const std::string& origin) {
    desktop_api_client_options options;
    options.tls.extra_trust_anchor_pem = quillora::testing::get_test_certificates().authority_pem;
    auto made = DesktopApiClient::create(origin, m_key, m_clock, std::move(options));
    if (!made) {
      ADD_FAILURE() << "create failed: " << made.error().code;
      return nullptr;
    }
    return *made;
  }

  const DesktopApiClient& client() {
    if (!m_client) {
      m_client = make_client(m_fake->origin());
    }
    return *m_client;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return quillora::testing::run_awaitable(m_pool.executor(), std::move(op),
                                            std::chrono::seconds(20));
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    return quillora::testing::start_awaitable(m_pool.executor(), std::move(op));
  }

  // True once exactly `count` coroutines sleep on the manual clock.
  bool wait_for_sleepers(std::size_t count) {
    (void)quillora::testing::poll_until(
        std::chrono::seconds(10), [&] { return m_clock.sleeper_count() == count; },
        std::chrono::milliseconds(1));
    return m_clock.sleeper_count() == count;
  }

  // The pool outlives the clock, the clock the fake and the client.
  quillora::testing::io_thread_pool m_pool{4};
  runtime::manual_clock m_clock;
  std::shared_ptr<const InstallationKey> m_key = make_test_key();
  std::unique_ptr<quillora::testing::fake_desktop_api> m_fake = make_fake(false);
  std::shared_ptr<const DesktopApiClient> m_client;
};

}  // namespace quillora::auth::testing_support
