/*
 * The quoted detail/impl.hpp is sought beside this file first, giving base/detail/impl.hpp.
 */
#include "../top/top.hpp"
#include "detail/impl.hpp"

int base_value() {
  return impl_value() + top_value();
}
