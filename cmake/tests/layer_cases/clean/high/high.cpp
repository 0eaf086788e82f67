/*
 * Adds impl_value() and the Linux-specific value: 2 + 3 = 5.
 */
#include "high/high.hpp"

#include "platform/linux/high_linux.hpp"

int high_value() {
  return impl_value() + high_linux_value();
}
