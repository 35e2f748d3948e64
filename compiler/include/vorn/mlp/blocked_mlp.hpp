// The blocked MLP planner: a stack of square fully connected layers, each a
// blocked matrix product of a `batch` × `width` activation with a `width` ×
// `width` weight matrix followed by a GeLU, planned as one schedule.
//
// Every layer is planned by the blocked GEMM planner with its own resident
// band of the data range (the next layer's band starts above every block of
// the previous one on every tile, 32-byte aligned) and its own tensor
// numbers. Layer boundaries are fused: a layer but the last keeps its
// accumulators where they were computed, and the boundary's GeLU reads them
// in place and writes the next layer's left blocks. That needs single-wave
// layers and an inner block equal to the column block (a layer's output
// blocks are then its successor's left blocks, on the same tiles). The last
// layer evacuates normally and a final GeLU writes fresh output blocks, one
// per tile round-robin from tile 0.
//
// Lifetimes: the blocks of every layer (left, right and output homes) are
// there from the start of the schedule; everything else a layer holds from
// its own first phase (its first staging buffers and accumulators) starts at
// that phase in the combined schedule, so two layers' scratch never counts
// as live at once.
//
// Errors: every failure is a `CompileError` with a fixed message and no
// partial plan; a layer's planning error passes through unchanged.
// Cost: linear in the phases, commands and allocations of the layers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;                  // rows of every activation
  std::uint16_t width = 0;                  // activation columns; weights are width × width
  std::uint16_t layers = 0;                 // number of layers, at least 1
  std::uint16_t block_dimension = 0;        // column block of every layer's GEMM
  std::uint16_t inner_block_dimension = 0;  // inner block of every layer's GEMM
  std::uint16_t row_block_dimension = 0;    // row block of every layer's GEMM
  std::uint16_t tile_count = 0;             // tiles available
  std::uint32_t data_base = 0;              // start of the per-tile resident data range
  std::uint32_t data_limit = 0;             // end (exclusive) of the per-tile resident data range
  GemmDataType data_type;                   // element types

  bool operator==(const BlockedMlpConfig&) const = default;
};

void render_debug(std::string& out, const BlockedMlpConfig& config);

struct BlockedMlpPlan {
  // The whole stack; empty `layouts` and `peak_sram`, the config's tile count.
  Schedule schedule;
  // The first layer's left blocks: where the caller puts the input activation.
  std::vector<BlockPlacement> input;
  // Per layer, its right blocks: where the caller puts that layer's weights.
  std::vector<std::vector<BlockPlacement>> weights;
  // The final activation blocks, after the last GeLU.
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedMlpPlan&) const = default;
};

void render_debug(std::string& out, const BlockedMlpPlan& plan);

// Plans the stack. Fails with "blocked MLP requires at least one layer";
// with two or more layers, when the inner block differs from the column
// block, with "MLP with {n} layers requires the inner block ({i}) to equal
// the column block ({b}): each layer's output blocks are the next layer's
// left blocks"; with "MLP accumulator forwarding requires a single-wave GEMM"
// when a layer followed by another needs more output blocks than tiles; with
// "MLP resident data exhausts tile {tile}: 0x{end:x} exceeds 0x{limit:x}"
// when the final output blocks do not fit above the layers; with Memory "MLP
// output blocks of tile {tile} overlap the layers' scratch: 0x{base:x}..
// 0x{end:x}" when the band the final blocks take on a tile (live throughout)
// shares a byte with any other allocation there, such as an accumulator in
// the interleaved region that a data range crossing it reaches; with "{n}-byte
// MLP activation block exceeds one exchange transfer" when a single layer's
// output block (column block wider than the inner block) must move to its
// final tile whole; with "MLP transition assigns multiple blocks to one
// destination tile" when a single layer of several waves sends two output
// blocks to one final tile; and with the first layer planning error.
[[nodiscard]] Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

}  // namespace vorn
