// The whole public API of the exchange-instruction encoder.
#pragma once

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction.hpp"
#include "vorn/exchange/instruction_set.hpp"
#include "vorn/exchange/plan.hpp"
#include "vorn/exchange/program.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/support.hpp"
