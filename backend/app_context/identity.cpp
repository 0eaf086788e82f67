/*
 * Supplies the fixed looks of the program: its window rows and its icon. `make_icon` asks
 * `icon_pixel` for each pixel during compilation, which asks `in_tile` for the rounded outline,
 * and `default_window_icon` copies the finished bytes into a fresh image.
 */
#include "backend/app_context/identity.hpp"

#include <array>
#include <string>
#include <utility>

#include "backend/events/page_names.hpp"

namespace quillora::app_context {

namespace {

constexpr std::size_t k_icon_bytes = std::size_t{k_icon_size} * k_icon_size * 4;

struct rgba {
  std::uint8_t r, g, b, a;
};

constexpr rgba k_clear{0, 0, 0, 0};
constexpr rgba k_tile{0x1f, 0x6f, 0x8b, 0xff};
constexpr rgba k_bar{0xf4, 0xf7, 0xf8, 0xff};
constexpr rgba k_faint_bar{0x9f, 0xc9, 0xd6, 0xff};

// Inside the 30 x 30 tile at (1, 1) with corners of radius 6, tested at the pixel's centre.
constexpr bool in_tile(int x, int y) {
  constexpr int k_lo = 1, k_hi = 30, k_radius = 6;
  if (x < k_lo || x > k_hi || y < k_lo || y > k_hi)
    return false;
  // Each coordinate is clamped to 7..24, the span between the corner centres. Within that span the
  // offset on its axis is 0, so the straight edges pass and only the corners are rounded.
  const int cx =
      x < k_lo + k_radius ? k_lo + k_radius : (x > k_hi - k_radius ? k_hi - k_radius : x);
  const int cy =
      y < k_lo + k_radius ? k_lo + k_radius : (y > k_hi - k_radius ? k_hi - k_radius : y);
  const int dx = 2 * (x - cx), dy = 2 * (y - cy);
  // Both sides are in doubled units, so radius 6 counts as 12. At (1, 1) the offsets are -12 and
  // -12, and 288 exceeds 146: clear. At (3, 3) they are -8 and -8, and 128 passes.
  return dx * dx + dy * dy <= 4 * k_radius * k_radius + 2;
}

constexpr rgba icon_pixel(int x, int y) {
  if (!in_tile(x, y))
    return k_clear;
  // Two lines of subtitles: a long bright one over a shorter faint one.
  if (y >= 14 && y <= 17 && x >= 7 && x <= 24)
    return k_bar;
  if (y >= 21 && y <= 23 && x >= 10 && x <= 21)
    return k_faint_bar;
  return k_tile;
}

constexpr std::array<std::uint8_t, k_icon_bytes> make_icon() {
  std::array<std::uint8_t, k_icon_bytes> pixels{};
  std::size_t at = 0;
  // Rows go from top to bottom and pixels from left to right, four bytes each in the order red,
  // green, blue, alpha; `at` ends at `k_icon_bytes`, so the array is filled exactly.
  for (int y = 0; y < static_cast<int>(k_icon_size); ++y) {
    for (int x = 0; x < static_cast<int>(k_icon_size); ++x) {
      const auto p = icon_pixel(x, y);
      pixels[at++] = p.r;
      pixels[at++] = p.g;
      pixels[at++] = p.b;
      pixels[at++] = p.a;
    }
  }
  return pixels;
}

// Computed by the compiler: the pixels are part of the program, not drawn at start-up.
constexpr auto k_icon_pixels = make_icon();

}  // namespace

std::vector<shell::window_description> window_descriptions() {
  // The rows below are filled by position, so their values must follow the order of these fields;
  // two swapped bools would still compile.
  struct row {
    std::string_view label, page, title;
    std::uint32_t width, height;
    bool visible, transparent, always_on_top, resizable, shadow;
  };
  // None has decorations or a taskbar button; each takes the focus when created.
  const row rows[] = {
      {events::k_overlay_label, "index.html", k_product_name, 960, 540, true, true, true, false,
       false},
      {events::k_controls_label, "controls.html", "Quillora Controls", 720, 72, true, true, true,
       false, false},
      {events::k_audio_label, "audio.html", "Quillora Audio", 320, 180, false, false, false, true,
       true},
  };
  std::vector<shell::window_description> windows;
  for (const auto& r : rows) {
    shell::window_description window;
    window.label = std::string{r.label};
    window.page = std::string{r.page};
    window.title = std::string{r.title};
    window.width = r.width;
    window.height = r.height;
    window.visible = r.visible;
    window.decorations = false;
    window.transparent = r.transparent;
    window.always_on_top = r.always_on_top;
    window.skip_taskbar = true;
    window.resizable = r.resizable;
    window.shadow = r.shadow;
    window.focus = true;
    windows.push_back(std::move(window));
  }
  return windows;
}

shell::rgba_image default_window_icon() {
  shell::rgba_image icon;
  icon.width = k_icon_size;
  icon.height = k_icon_size;
  icon.pixels.assign(k_icon_pixels.begin(), k_icon_pixels.end());
  return icon;
}

}  // namespace quillora::app_context
