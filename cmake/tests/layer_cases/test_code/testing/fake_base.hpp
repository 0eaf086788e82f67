/*
 * Returns one more than top_value(), so the two values always differ.
 */
#pragma once

#include "top/top.hpp"

inline int fake_base_value() {
  return top_value() + 1;
}
