/*
 * Turns a raw RGBA image into a GdkPixbuf, checking its dimensions first so that the casts to int
 * and the row stride cannot overflow.
 */
#include "shell/platform/linux/icon_pixbuf.hpp"

#include <cstddef>
#include <limits>

namespace quillora::shell::gtk {

GdkPixbuf* icon_pixbuf(const rgba_image& image) {
  // A row takes width * 4 bytes and GdkPixbuf takes the stride as an int, so a width above
  // 536870911 would overflow it.
  constexpr auto k_limit = static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4);
  if (image.width == 0 || image.height == 0 || image.width > k_limit || image.height > k_limit ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytes* pixels = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* out =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(pixels);  // the pixbuf holds its own reference
  return out;
}

}  // namespace quillora::shell::gtk
