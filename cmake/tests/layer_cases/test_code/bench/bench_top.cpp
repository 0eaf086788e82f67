/*
 * Exits with the testing helper's value, top_value() + 1, which is 2.
 */
#include "testing/fake_base.hpp"

int main() {
  return fake_base_value();
}
