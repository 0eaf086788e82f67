/*
 * Subtracts top_value() from the helper built on it, leaving 1.
 */
#include "testing/fake_base.hpp"
#include "top/top.hpp"

int main() {
  return fake_base_value() - top_value();
}
