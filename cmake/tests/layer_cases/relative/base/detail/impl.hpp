/*
 * Declares impl_value(), the part that base_value() adds to top_value().
 */
#pragma once

int impl_value();
