#include "shell/platform/linux/page_script.hpp"
#include <gtest/gtest.h>
TEST(PageScriptTest, Placeholder) {}
