/*
 * Binds the options into a closure that creates a new relay back end on every call.
 */
#include "backend/app_shell/relay_speech.hpp"

#include <utility>

namespace quillora::app_shell {

relay_tts_builder make_relay_speech(tts::relay_tts_options options) {
  return [options = std::move(options)](const std::string& relay_url, tts_proof_fn proof)
             -> boost::system::result<std::shared_ptr<tts::TtsBackend>, error::AppError> {
    // `options` is passed on unmoved, so the same builder can be called again.
    auto backend = tts::RelayTtsBackend::create(relay_url, std::move(proof), options);
    if (!backend)
      return std::move(backend).error();
    std::shared_ptr<tts::TtsBackend> made = std::move(*backend);
    return made;
  };
}

}  // namespace quillora::app_shell
