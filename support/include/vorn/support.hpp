// The whole public API of the support library: debug rendering, structured
// events, `Overloaded` and the error-propagation macros.
#pragma once

#include "vorn/support/debug.hpp"
#include "vorn/support/events.hpp"
#include "vorn/support/overloaded.hpp"
#include "vorn/support/result.hpp"
