// The whole public API of the compiler library.
#pragma once

#include "vorn/common/error.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange.hpp"
#include "vorn/graph/graph.hpp"
#include "vorn/memory/arena.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/metadata.hpp"
#include "vorn/schedule/schedule.hpp"
