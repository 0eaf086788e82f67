/*
 * Returns low_value() plus an empty vector's size, so 1 + 0.
 */
#include "low/low.hpp"

#include <vector>

#include "low/generated_table.hpp"
#include "quillora_build_info.hpp"

int low_total() {
  return low_value() + static_cast<int>(std::vector<int>{}.size());
}
