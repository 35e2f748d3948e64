// The whole public API of the exchange-instruction encoder.
#pragma once

#include "vorn/exchange/error.hpp"
#include "vorn/support/debug.hpp"
#include "vorn/support/events.hpp"
