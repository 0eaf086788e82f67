#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/app_context/version.hpp"
#include "shell/application.hpp"

// Who the application is and the windows it opens. Fixed at build time; the shell takes them
// once when it is built and they are not consulted again.
namespace quillora::app_context {

inline constexpr std::string_view k_product_name = "Quillora Davadavo";
// Also names the folder of the web views' persistent data.
inline constexpr std::string_view k_identifier = "com.quillora.business";
inline constexpr std::string_view k_package_name = "quillora-velum";

inline constexpr std::uint32_t k_icon_size = 32;

// The overlay, the controls bar and the hidden audio window, in the order the shell creates
// them. The overlay and the controls bar are frameless, transparent, on top and fixed in size
// (setup places them over the work area); the audio window starts hidden.
[[nodiscard]] std::vector<shell::window_description> window_descriptions();

// The 32 x 32 RGBA icon of every window: a rounded teal square with two subtitle bars.
[[nodiscard]] shell::rgba_image default_window_icon();

}  // namespace quillora::app_context
