// The whole public API of the Vorn21 functional emulator.
#pragma once

#include "vorn/emulator/attention.hpp"
#include "vorn/emulator/bounded_errors.hpp"
#include "vorn/emulator/encoder.hpp"
#include "vorn/emulator/error.hpp"
#include "vorn/emulator/exchange_decode.hpp"
#include "vorn/emulator/gemm.hpp"
#include "vorn/emulator/image.hpp"
#include "vorn/emulator/kernels.hpp"
#include "vorn/emulator/layout.hpp"
#include "vorn/emulator/mlp.hpp"
#include "vorn/emulator/mlp_kernels.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/emulator/rowwise.hpp"
#include "vorn/emulator/rowwise_kernels.hpp"
#include "vorn/emulator/run.hpp"
#include "vorn/emulator/tile_memory.hpp"
