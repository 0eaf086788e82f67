/*
 * Returns high_value() minus fake_low_value(): 5 - 6 = -1.
 */
#include "high/high.hpp"
#include "testing/fake_low.hpp"

int main() {
  return high_value() - fake_low_value();
}
