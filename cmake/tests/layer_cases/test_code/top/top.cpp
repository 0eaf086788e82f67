/*
 * Returns base_value() unchanged, while also including base's test support header.
 */
#include "top/top.hpp"

#include "base/tests/base_support.hpp"

int top_value() {
  return base_value();
}
