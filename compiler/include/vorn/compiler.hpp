// The whole public API of the compiler library.
#pragma once

#include "vorn/common/error.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/graph/graph.hpp"
#include "vorn/lowering/exchange_groups.hpp"
#include "vorn/lowering/exchange_lowering.hpp"
#include "vorn/lowering/exchange_slots.hpp"
#include "vorn/lowering/staging.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/allocation_index.hpp"
#include "vorn/schedule/metadata.hpp"
#include "vorn/schedule/schedule.hpp"
#include "vorn/schedule/transfers.hpp"
#include "vorn/schedule/verify.hpp"
