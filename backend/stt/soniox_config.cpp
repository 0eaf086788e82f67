/*
 * Builds the provider's opening configuration and turns it into JSON text: `create` sets the fixed
 * model, audio and translation constants beside the caller's key, languages and numbers, and
 * `write_soniox_config` copies every field into the frame.
 */
#include "backend/stt/soniox_config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "backend/json/writer.hpp"

namespace quillora::stt {

SonioxConfig SonioxConfig::create(credentials::secret_string temp_key, std::string_view language_a,
                                  std::string_view language_b, std::uint32_t sample_rate,
                                  std::uint32_t max_endpoint_delay_ms) {
  SonioxConfig config;
  config.api_key = std::move(temp_key);
  config.model = std::string(k_soniox_model);
  config.audio_format = std::string(k_soniox_audio_format);
  config.sample_rate = sample_rate;
  config.num_channels = 1;
  // Language B goes only into the translation pair: for "en" and "ko" the hints are ["en"], while
  // the translation names both.
  config.language_hints = {std::string(language_a)};
  config.enable_endpoint_detection = true;
  config.max_endpoint_delay_ms = max_endpoint_delay_ms;
  config.translation = SonioxTranslationConfig{std::string(k_soniox_translation_type),
                                               std::string(language_a), std::string(language_b)};
  return config;
}

std::string write_soniox_config(const SonioxConfig& config) {
  // boost::json::object keeps insertion order, which the writer keeps.
  boost::json::array hints;
  for (const auto& hint : config.language_hints)
    hints.emplace_back(hint);

  boost::json::object translation;
  translation["type"] = config.translation.type;
  translation["language_a"] = config.translation.language_a;
  translation["language_b"] = config.translation.language_b;

  // The order of these assignments is the order of the keys in the text, so a new member has to be
  // inserted at its documented place.
  boost::json::object frame;
  // `expose` yields the plain key, so from here on the JSON object holds it as well as the
  // returned text.
  frame["api_key"] = config.api_key.expose();
  frame["model"] = config.model;
  frame["audio_format"] = config.audio_format;
  frame["sample_rate"] = config.sample_rate;
  frame["num_channels"] = config.num_channels;
  frame["language_hints"] = std::move(hints);
  frame["enable_endpoint_detection"] = config.enable_endpoint_detection;
  frame["max_endpoint_delay_ms"] = config.max_endpoint_delay_ms;
  frame["translation"] = std::move(translation);
  return json::write(frame);
}

}  // namespace quillora::stt
