#pragma once

#include <cstdint>
#include <filesystem>

#include "shell/platform/linux/tests/x_pointer.hpp"
#include "shell/shell.hpp"

// What the program tests do with a captured screen beside looking for things on it: keep it as a
// picture, and tell how well text stands out from what it is drawn on.
namespace quillora::shell::gtk::testing_support {

// Writes the screen as a PNG file; false when it could not be written.
bool save_png(const screen_pixels& screen, const std::filesystem::path& path);

// WCAG's contrast ratio of two colours (0xRRGGBB): from 1 (the same luminance) to 21 (black on
// white).
[[nodiscard]] double contrast_ratio(std::uint32_t a, std::uint32_t b);

// The text of a box against its background: the background is the colour most pixels of the box
// have, the text the colour of its pixels that stands out most from it (a glyph's stems reach the
// text's own colour; the anti-aliased edges lie between). A box without text has the ratio of its
// most different pixel, near 1 for a plain box.
struct text_contrast {
  std::uint32_t background = 0;
  std::uint32_t text = 0;
  double ratio = 1.0;
};
// `box` in screen pixels, clipped to the screen.
[[nodiscard]] text_contrast contrast_within(const screen_pixels& screen, const WindowBounds& box);

}  // namespace quillora::shell::gtk::testing_support
