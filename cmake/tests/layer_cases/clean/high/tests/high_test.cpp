/*
 * Compares high_value() with fake_low_value(); on a mismatch, high_support_value() becomes the
 * exit code.
 */
#include "high/high.hpp"
#include "high/tests/high_support.hpp"
#include "testing/fake_low.hpp"

int main() {
  return high_value() == fake_low_value() ? 0 : high_support_value();
}
