/*
 * Exits with inner_value(), included straight from base's nested folder: 2.
 */
#include "base/nested/inner.hpp"

int main() {
  return inner_value();
}
