#pragma once

#include "base/detail/impl.hpp"
