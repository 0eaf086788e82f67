/*
 * Forwards top_value(), so base's test support depends on the layer above.
 */
#pragma once

#include "top/top.hpp"

inline int base_support_value() {
  return top_value();
}
