#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "backend/app_shell/app_state.hpp"
#include "backend/error/app_error.hpp"
#include "backend/tts/relay_backend.hpp"
#include "backend/tts/tts_backend.hpp"

// The program's text-to-speech back end as start-up builds it: the relay's, on the relay URL, with
// the proof the application state hands in (the usage manager's active lease).
namespace quillora::app_shell {

using relay_tts_builder =
    std::function<boost::system::result<std::shared_ptr<tts::TtsBackend>, error::AppError>(
        const std::string& relay_url, tts_proof_fn proof)>;

// The value of `app_state_builders::relay_tts`: `RelayTtsBackend::create` over the relay URL, the
// proof and `options` (the process's real clock and the platform's trust store by default). Its
// refusal ("tts_invalid_endpoint") is answered as it is, for the state to fall back on the
// unavailable back end. Touches neither the network nor the proof.
[[nodiscard]] relay_tts_builder make_relay_speech(tts::relay_tts_options options = {});

}  // namespace quillora::app_shell
