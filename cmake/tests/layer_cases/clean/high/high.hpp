/*
 * Declares high_value() and gives its includers low's headers, detail included.
 */
#pragma once

#include "low/detail/impl.hpp"
#include "low/low.hpp"

int high_value();
