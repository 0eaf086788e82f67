/*
 * Combines both layers for test callers: high_value() + low_value() is 6.
 */
#pragma once

#include "high/high.hpp"
#include "low/low.hpp"

inline int fake_low_value() {
  return high_value() + low_value();
}
