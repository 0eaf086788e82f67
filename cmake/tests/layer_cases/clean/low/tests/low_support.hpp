/*
 * Lets low's test support reach up to high by forwarding high_value().
 */
#pragma once

#include "high/high.hpp"

inline int low_support_value() {
  return high_value();
}
