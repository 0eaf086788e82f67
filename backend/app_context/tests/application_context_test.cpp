/*
 * Checks the assembled application description from the outside, as the shell would use it. Each
 * test builds its own description with make_application_description and then inspects one side of
 * it: the names, the window list, the icon pixels, the serve callback or the is_allowed callback.
 * The last two are only sampled here, to show that the description is wired to the embedded assets
 * and to the grants; their detailed rules have suites of their own.
 */
#include "backend/app_context/application_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/app_context/asset_table.hpp"
#include "backend/app_context/embedded_assets.hpp"
#include "backend/app_context/identity.hpp"

namespace quillora::app_context {
namespace {

TEST(ApplicationContextTest, NamesTheApplication) {
  const auto description = make_application_description();
  EXPECT_EQ(description.product_name, "Quillora Davadavo");
  EXPECT_EQ(description.identifier, "com.quillora.business");
  EXPECT_EQ(k_version, "0.1.2");
  EXPECT_EQ(k_package_name, "quillora-velum");
}

TEST(ApplicationContextTest, DescribesTheThreeWindowsInCreationOrder) {
  struct expected_window {
    const char* label;
    const char* page;
    const char* title;
    std::uint32_t width, height;
    bool visible, transparent, always_on_top, resizable, shadow;
  };
  const expected_window expected[] = {
      {"overlay", "index.html", "Quillora Davadavo", 960, 540, true, true, true, false, false},
      {"controls", "controls.html", "Quillora Controls", 720, 72, true, true, true, false, false},
      {"audio", "audio.html", "Quillora Audio", 320, 180, false, false, false, true, true},
  };
  const auto windows = make_application_description().windows;
  // An ASSERT, because the loop indexes expected by the size of windows and a longer list would
  // read past the array.
  ASSERT_EQ(windows.size(), std::size(expected));
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.always_on_top, e.always_on_top);
    EXPECT_EQ(w.resizable, e.resizable);
    EXPECT_EQ(w.shadow, e.shadow);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.focus);
  }
}

TEST(ApplicationContextTest, TheIconIsA32PixelRgbaImageWithATransparentEdge) {
  const auto icon = make_application_description().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes make 4,096. It must hold before the lookups below index into the
  // buffer.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  const auto alpha = [&](std::size_t x, std::size_t y) {
    // Pixels run row by row with alpha as the fourth byte, so (16, 8) reads byte (8 * 32 + 16) * 4
    // + 3 = 1,091.
    return icon.pixels[(y * 32 + x) * 4 + 3];
  };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 8), 255);
  // Not one flat colour: the mark is visible on its tile.
  EXPECT_NE(icon.pixels[(15 * 32 + 16) * 4], icon.pixels[(8 * 32 + 16) * 4]);
}

TEST(ApplicationContextTest, ServesEveryWindowPageWithThePolicy) {
  const auto description = make_application_description();
  for (const auto& window : description.windows) {
    SCOPED_TRACE(window.page);
    // Window pages are named without a leading slash while asset keys start with one, so
    // "controls.html" is requested as "/controls.html".
    std::string key = "/";
    key += window.page;
    const auto answer = description.serve(key, "quillora://localhost");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html");
    // read_asset gives an optional, so a page that cannot be read from the embedded table fails
    // here instead of comparing as an empty body.
    EXPECT_EQ(answer.body, read_asset(embedded_assets(), key));
    bool has_policy = false;
    for (const auto& [name, value] : answer.headers) {
      if (name == "Content-Security-Policy") {
        has_policy = true;
        // The searched text stops inside the hash source, so it matches whatever the digest is,
        // but fails if no script hash follows 'self'.
        EXPECT_NE(value.find("script-src 'self' 'sha256-"), std::string::npos) << value;
      }
    }
    EXPECT_TRUE(has_policy);
  }
}

TEST(ApplicationContextTest, ChecksGrantsThroughTheDescription) {
  const auto description = make_application_description();
  EXPECT_TRUE(description.is_allowed("get_overlay_state", "overlay"));
  EXPECT_FALSE(description.is_allowed("get_overlay_state", "controls"));
  EXPECT_FALSE(description.is_allowed("set_click_through", "controls"));
}

}  // namespace
}  // namespace quillora::app_context
