#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/credentials/secret_string.hpp"

// The frames the program writes as text on the provider's real-time socket.
namespace quillora::stt {

// The provider's real-time model. One constant on purpose: the provider retires models on a
// schedule, and moving to the next one must be a one-line change.
inline constexpr std::string_view k_soniox_model = "stt-rt-v6";

inline constexpr std::string_view k_soniox_audio_format = "pcm_s16le";
inline constexpr std::string_view k_soniox_translation_type = "two_way";

// The two control frames, exactly as sent (no white space).
inline constexpr std::string_view k_finalize_frame = R"({"type":"finalize"})";
inline constexpr std::string_view k_keepalive_frame = R"({"type":"keepalive"})";

struct SonioxTranslationConfig {
  std::string type;
  std::string language_a;
  std::string language_b;
};

// The first Text frame of every connection.
struct SonioxConfig {
  credentials::secret_string api_key;  // the connection's single-use key, as received
  std::string model;
  std::string audio_format;
  std::uint32_t sample_rate = 0;
  std::uint16_t num_channels = 1;
  std::vector<std::string> language_hints;  // exactly language A
  bool enable_endpoint_detection = true;
  std::uint32_t max_endpoint_delay_ms = 0;
  SonioxTranslationConfig translation;

  // Language codes are taken as given: the session settings have already normalised them.
  static SonioxConfig create(credentials::secret_string temp_key, std::string_view language_a,
                             std::string_view language_b, std::uint32_t sample_rate,
                             std::uint32_t max_endpoint_delay_ms);
};

// The frame's compact JSON text, keys in the provider's documented order. The text holds the key:
// it goes onto the socket and nowhere else.
[[nodiscard]] std::string write_soniox_config(const SonioxConfig& config);

}  // namespace quillora::stt
