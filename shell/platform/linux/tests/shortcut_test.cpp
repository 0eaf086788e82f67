// Global shortcuts of the GTK shell, pressed through the X server as a user would.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/platform/linux/tests/other_client.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

// A handler that writes each call into `seen` as "<accelerator> pressed" or "... released".
shortcut_handler recorded_into(std::vector<std::string>& seen) {
  return [&seen](std::string_view accelerator, shortcut_state state) {
    seen.push_back(std::string(accelerator) +
                   (state == shortcut_state::pressed ? " pressed" : " released"));
  };
}

TEST(ShortcutTest, EachPressAndReleaseReachesTheHandlerOnce) {
  auto& shell = test_shell();
  std::vector<std::string> seen;
  ASSERT_TRUE(shell.register_shortcut("CommandOrControl+Shift+K", recorded_into(seen)));
  // NumLock on as well: the grab must not depend on the lock keys.
  ASSERT_TRUE(command_output("xdotool key ctrl+shift+k"));
  ASSERT_TRUE(command_output("xdotool key Num_Lock key ctrl+shift+k key Num_Lock"));
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 4; }));
  pump_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "CommandOrControl+Shift+K pressed", "CommandOrControl+Shift+K released",
                      "CommandOrControl+Shift+K pressed", "CommandOrControl+Shift+K released"}));

  // Let go: another program may take it, and a second registration of ours is refused.
  EXPECT_FALSE(shell.register_shortcut("CommandOrControl+Shift+K", {}));
  ASSERT_TRUE(shell.unregister_shortcut("CommandOrControl+Shift+K"));
  EXPECT_FALSE(shell.unregister_shortcut("CommandOrControl+Shift+K"));
  other_client other;
  EXPECT_TRUE(other.grab_control_shift("k"));
}

TEST(ShortcutTest, AHeldShortcutIsOnePressAndOneRelease) {
  auto& shell = test_shell();
  std::vector<std::string> seen;
  ASSERT_TRUE(shell.register_shortcut("CommandOrControl+Shift+L", recorded_into(seen)));
  // The X server starts repeating a held key after 660 ms, 25 times a second.
  ASSERT_TRUE(
      command_output("xdotool keydown ctrl+shift+l sleep 1.5 keyup l keyup shift keyup ctrl"));
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  pump_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{"CommandOrControl+Shift+L pressed",
                                            "CommandOrControl+Shift+L released"}));
  ASSERT_TRUE(shell.unregister_shortcut("CommandOrControl+Shift+L"));
}

TEST(ShortcutTest, AShortcutHeldByAnotherProgramIsAnError) {
  std::optional<other_client> other;
  other.emplace();
  ASSERT_TRUE(other->grab_control_shift("j"));
  const auto result = test_shell().register_shortcut("CommandOrControl+Shift+J", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "the shortcut CommandOrControl+Shift+J is held by another program");
  // Nothing of the failed grab stays behind: once the other program lets go, it can be had.
  other.reset();
  EXPECT_TRUE(test_shell().register_shortcut("CommandOrControl+Shift+J", {}));
  EXPECT_TRUE(test_shell().unregister_shortcut("CommandOrControl+Shift+J"));
}

TEST(ShortcutTest, AnAcceleratorThatCannotBeParsedIsAnError) {
  for (const char* text : {"", "CommandOrControl+", "Hyper+K", "CommandOrControl+Shift+K+L",
                           "CommandOrControl+NoSuchKey"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(test_shell().register_shortcut(text, {}));
  }
}

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
