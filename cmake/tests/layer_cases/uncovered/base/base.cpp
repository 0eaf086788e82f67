/*
 * Takes base's value from stray_value(), so base depends on stray.
 */
#include "stray/stray.hpp"

int base_value() {
  return stray_value();
}
