/*
 * Adds base_value() and top_value(), so middle includes a header above it.
 */
#include "middle/middle.hpp"

#include "top/top.hpp"

int middle_value() {
  return base_value() + top_value();
}
