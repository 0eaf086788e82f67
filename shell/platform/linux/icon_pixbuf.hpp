#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/application.hpp"

namespace quillora::shell::gtk {

// The image as a pixbuf that owns a copy of its pixels (8 bits per channel, with alpha, rows from
// the top), so it may outlive `image`. Null when the image is empty or its pixel count does not
// match its size. The caller owns the reference.
[[nodiscard]] GdkPixbuf* icon_pixbuf(const rgba_image& image);

}  // namespace quillora::shell::gtk
