/*
 * Turns captured screen pixels into a PNG and into contrast figures, keeping nothing between
 * calls. contrast_within() counts the colours of a clipped box, takes the commonest as the
 * background and puts each counted colour through contrast_ratio(), which rests on the luminance
 * of linearised channels. Colours are 0xRRGGBB throughout.
 */
#include "shell/platform/linux/tests/screen_image.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quillora::shell::gtk::testing_support {
namespace {

double linear(std::uint32_t channel) {
  const double value = static_cast<double>(channel) / 255.0;
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(std::uint32_t rgb) {
  return 0.2126 * linear(rgb >> 16 & 0xff) + 0.7152 * linear(rgb >> 8 & 0xff) +
         0.0722 * linear(rgb & 0xff);
}

}  // namespace

bool save_png(const screen_pixels& screen, const std::filesystem::path& path) {
  if (screen.width <= 0 || screen.height <= 0)
    return false;
  std::vector<guchar> bytes;
  bytes.reserve(screen.rgb.size() * 3);
  for (const auto pixel : screen.rgb) {
    bytes.push_back(static_cast<guchar>(pixel >> 16 & 0xff));
    bytes.push_back(static_cast<guchar>(pixel >> 8 & 0xff));
    bytes.push_back(static_cast<guchar>(pixel & 0xff));
  }
  // The pixbuf borrows the buffer and frees nothing, as its destroy function is null, so `bytes`
  // must outlive `image`. Rows are packed: a width of 1280 gives a stride of 3840.
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, screen.width,
                               screen.height, screen.width * 3, nullptr, nullptr);
  if (image == nullptr)
    return false;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(image, path.c_str(), "png", &error, nullptr) == TRUE;
  if (error != nullptr)
    g_error_free(error);
  g_object_unref(image);
  return saved;
}

double contrast_ratio(std::uint32_t a, std::uint32_t b) {
  const double first = luminance(a), second = luminance(b);
  // Adding 0.05 keeps black from dividing by zero: black and white give 1.05 / 0.05 = 21, in
  // either order.
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

text_contrast contrast_within(const screen_pixels& screen, const WindowBounds& box) {
  const auto left = std::max(box.x, 0);
  const auto top = std::max(box.y, 0);
  // A box at x = -10 of width 50 covers columns 0 to 39; one wholly off the screen leaves `counts`
  // empty.
  const auto right = std::min(box.x + static_cast<std::int32_t>(box.width), screen.width);
  const auto bottom = std::min(box.y + static_cast<std::int32_t>(box.height), screen.height);
  std::map<std::uint32_t, int> counts;
  for (auto y = top; y < bottom; ++y) {
    for (auto x = left; x < right; ++x)
      ++counts[screen.at(x, y)];
  }
  text_contrast out;
  if (counts.empty())
    return out;
  // On a tie the lowest colour value wins, as the map is sorted and max_element keeps the first.
  out.background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                   })->first;
  out.text = out.background;
  for (const auto& [colour, count] : counts) {
    const double ratio = contrast_ratio(colour, out.background);
    if (ratio > out.ratio) {
      out.ratio = ratio;
      out.text = colour;
    }
  }
  return out;
}

}  // namespace quillora::shell::gtk::testing_support
