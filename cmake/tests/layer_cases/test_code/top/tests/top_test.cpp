/*
 * Compares top_value() with fake_base_value(); when they differ, base_support_value() is the exit
 * code.
 */
#include "top/top.hpp"
#include "base/tests/base_support.hpp"
#include "testing/fake_base.hpp"

int main() {
  return top_value() == fake_base_value() ? 0 : base_support_value();
}
