// The whole public API of the compiler library.
#pragma once

#include "vorn/common/error.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/compile/compile.hpp"
#include "vorn/compile/options.hpp"
#include "vorn/exchange.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/graph/graph.hpp"
#include "vorn/memory/arena.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/metadata.hpp"
#include "vorn/schedule/schedule.hpp"
#include "vorn/schedule/transfers.hpp"
#include "vorn/schedule/verify.hpp"
