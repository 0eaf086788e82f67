/*
 * Derives base's value from top's, less one, so base includes upward.
 */
#include "base/base.hpp"

#include "top/top.hpp"

int base_value() {
  return top_value() - 1;
}
