#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Argument types that the pages send and that no other module reads from JSON.
namespace quillora::commands {

// Where the spoken translation of one language goes. The JSON names are the lower-case names.
enum class TtsOutputRoute : std::uint8_t { mute, speaker, earphone };

// "mute", "speaker" or "earphone".
[[nodiscard]] std::string_view to_string(TtsOutputRoute route) noexcept;

// The overlay's subtitle panel settings as the controls page sends them. The command layer only
// reads them; which layouts, sizes and line counts are accepted is decided where they are applied.
struct SubtitlePreferences {
  std::string layout;               // "layout"
  std::uint32_t font_size = 0;      // "fontSize"
  std::uint32_t visible_lines = 0;  // "visibleLines"
  bool reset = false;               // "reset"

  friend bool operator==(const SubtitlePreferences&, const SubtitlePreferences&) = default;
};

}  // namespace quillora::commands
