/*
 * Forwards low_value(), giving high's tests a helper built on low.
 */
#pragma once

#include "low/low.hpp"

inline int high_support_value() {
  return low_value();
}
