/*
 * Passes base_value() through unchanged, so top builds directly on base.
 */
#pragma once

#include "base/base.hpp"

inline int top_value() {
  return base_value();
}
