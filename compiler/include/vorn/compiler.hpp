// The whole public API of the compiler library.
#pragma once

#include "vorn/common/error.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/exchange.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_composition.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/gemm/row_block.hpp"
#include "vorn/graph/graph.hpp"
#include "vorn/schedule/composition.hpp"
#include "vorn/schedule/metadata.hpp"
#include "vorn/schedule/schedule.hpp"
