#pragma once

// #include "high/high.hpp" in a comment is no include.
inline int low_value() {
  return 1;
}
