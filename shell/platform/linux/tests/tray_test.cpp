// The tray of the GTK shell as a panel sees it: a StatusNotifierItem registered with the
// session's watcher, its menu read and clicked over dbusmenu. The panel is the tests' fake, on a
// bus connection of its own, as a real panel would be.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/platform/linux/concat.hpp"
#include "shell/platform/linux/tests/fake_panel.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// The panel answers on a thread of its own; the item lives in this process on the default main
// context, so every wait for a reply turns that loop.
bool pump(const std::function<bool()>& done) {
  return pump_until(done);
}

// The watcher stays for the rest of the process. When it leaves, AppIndicator falls back to an
// XEmbed icon, and that path of the library reads past the end of GTK's icon search path array
// (a crash under AddressSanitizer, harmless with the system allocator): not the shell's code.
fake_panel& session_panel() {
  static fake_panel panel;
  return panel;
}

TEST(TrayTest, TheMenuIsPublishedAndItsItemsReachTheHandlers) {
  auto& panel = session_panel();
  ASSERT_TRUE(panel.wait_until_owned(std::chrono::seconds(20)));

  std::vector<std::string> seen;
  tray_definition tray;
  tray.id = "main";
  tray.tooltip = "Quillora Shell Test";
  tray.menu = {menu_item("toggle_status", "Toggle Overlay Status"),
               menu_item("toggle_click_through", "Toggle Click-Through"), menu_separator(),
               menu_item("quit", "Quit")};
  tray.menu[1].checked = true;
  tray.on_menu_item = [&](std::string_view id) {
    seen.push_back(concat({"item ", id}));
  };
  tray.on_icon_event = [&](const tray_icon_event& event) {
    seen.push_back(event == tray_icon_event{tray_click::double_click, mouse_button::left}
                       ? "icon left double click"
                       : "icon other");
  };
  auto& shell = test_shell();
  ASSERT_TRUE(shell.create_tray(tray));
  EXPECT_FALSE(shell.create_tray(tray)) << "one icon per id";
  std::optional<panel_item> item;
  ASSERT_TRUE(pump_until([&] {
    item = panel.wait_for_item(std::chrono::milliseconds(0));
    return item.has_value();
  })) << "no tray item registered";

  GVariant* title = panel.item_property(*item, "Title", pump);
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Quillora Shell Test");
  g_variant_unref(title);
  // The window icon, written where the item's theme path points.
  GVariant* icon = panel.item_property(*item, "IconName", pump);
  GVariant* theme = panel.item_property(*item, "IconThemePath", pump);
  ASSERT_NE(icon, nullptr);
  ASSERT_NE(theme, nullptr);
  const std::string icon_file = std::string(g_variant_get_string(theme, nullptr)) + "/" +
                                g_variant_get_string(icon, nullptr) + ".png";
  EXPECT_TRUE(g_file_test(icon_file.c_str(), G_FILE_TEST_IS_REGULAR)) << icon_file;
  g_variant_unref(icon);
  g_variant_unref(theme);

  const std::string menu_path = panel.menu_path(*item, pump);
  ASSERT_FALSE(menu_path.empty());
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& entry : panel.menu(*item, menu_path, pump))
      out.push_back(entry.text());
    return out;
  };
  // dbusmenu builds its layout from the GTK menu when the loop is idle.
  const std::vector<std::string> published{"Show Controls", "Toggle Overlay Status",
                                           "Toggle Click-Through [x]", "---", "Quit"};
  std::vector<std::string> shown;
  EXPECT_TRUE(pump_until([&] {
    shown = texts();
    return shown == published;
  })) << ::testing::PrintToString(shown);

  // Changed from the back end: no handler runs for it.
  ASSERT_TRUE(shell.set_tray_item_enabled("main", "quit", false));
  ASSERT_TRUE(shell.set_tray_item_checked("main", "toggle_click_through", false));
  EXPECT_FALSE(shell.set_tray_item_checked("main", "quit", true)) << "no check item";
  EXPECT_FALSE(shell.set_tray_item_enabled("main", "nothing", true));
  EXPECT_FALSE(shell.set_tray_item_enabled("other", "quit", true));
  EXPECT_TRUE(pump_until([&] {
    return texts() == std::vector<std::string>{"Show Controls", "Toggle Overlay Status",
                                               "Toggle Click-Through [ ]", "---",
                                               "Quit (disabled)"};
  }));
  ASSERT_TRUE(shell.set_tray_item_enabled("main", "quit", true));

  // Clicked by the user, through the panel.
  const auto entries = panel.menu(*item, menu_path, pump);
  ASSERT_EQ(entries.size(), 5u);
  for (const std::size_t index : {std::size_t{0}, std::size_t{2}, std::size_t{4}})
    ASSERT_TRUE(panel.click(*item, menu_path, entries[index].id, pump));
  EXPECT_TRUE(pump_until([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"icon left double click", "item toggle_click_through",
                                            "item quit"}));
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
