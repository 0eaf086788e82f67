/*
 * Declares top_value() and includes middle, the layer that calls it.
 */
#pragma once

#include "middle/middle.hpp"

int top_value();
