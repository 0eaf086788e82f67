/*
 * Supplies the platform's share, 3, of the sum in high_value().
 */
#pragma once

inline int high_linux_value() {
  return 3;
}
