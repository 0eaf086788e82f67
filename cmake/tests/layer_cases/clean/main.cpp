/*
 * Exits with high_value(), which the layers below add up to 5.
 */
#include "high/high.hpp"

int main() {
  return high_value();
}
