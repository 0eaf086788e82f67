/*
 * Returns base_value() unchanged, which makes middle_value() twice base_value().
 */
#include "top/top.hpp"

#include "base/base.hpp"

int top_value() {
  return base_value();
}
