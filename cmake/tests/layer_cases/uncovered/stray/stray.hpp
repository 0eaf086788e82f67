/*
 * Supplies the constant 1 that base_value() returns as its own.
 */
#pragma once

inline int stray_value() {
  return 1;
}
