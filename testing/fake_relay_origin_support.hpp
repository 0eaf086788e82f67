#pragma once

// What the one-port relay fake (fake_relay_origin) takes from the speech-socket fake and the HTTP
// fake, to serve their scripts on its own port. Used by the fakes' sources only.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/http_answer.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

// An upgrade request already read from `stream`: recorded as a connection of `state`'s fake and
// served with its next script (a refusal, or the upgrade and its steps). Server thread.
boost::asio::awaitable<void> serve_provider_request(
    server_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
    std::shared_ptr<fake_provider::shared_state> state);

// The answers of `state`'s fake: each request recorded, then its next scripted answer (404 "no
// scripted answer" when none is left). Server thread.
[[nodiscard]] answer_chooser scripted_answers(std::shared_ptr<fake_relay::shared_state> state);

}  // namespace quillora::testing
