/*
 * Adds low_value() to the testing helper's result: 6 + 1 = 7.
 */
#include "low/low.hpp"
#include "testing/fake_low.hpp"

int harness_value() {
  return fake_low_value() + low_value();
}
