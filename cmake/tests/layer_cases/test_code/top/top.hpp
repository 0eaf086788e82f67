/*
 * Declares top_value() and passes base's header on to its includers.
 */
#pragma once

#include "base/base.hpp"
#include "testing/fake_base.hpp"

int top_value();
