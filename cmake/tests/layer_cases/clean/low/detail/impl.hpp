/*
 * Builds on low_value() by adding one, so it yields 2.
 */
#pragma once

#include "low/low.hpp"

inline int impl_value() {
  return low_value() + 1;
}
