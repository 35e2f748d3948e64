// The generic graph compiler: simple fixed placement rules, no tuning.
//
// Every tensor is spread over a prefix of the tiles, about one KiB per tile.
// Each operation gets an exchange phase when an operand is not already where
// the result lives, then a compute phase with one command per result tile.
// Homes go in the data arenas and received copies in the exchange window, both
// placed first fit by lifetime. The result is a pure function of the graph and
// the options; nothing partial is ever returned.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/common/error.hpp"
#include "vorn/compile/options.hpp"
#include "vorn/graph/graph.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn {

// Tiles 0 .. n-1 with n = ceil(bytes / 1024) clamped to [1, tile_count];
// Columns for a rank-2 weight, Heads above rank 2, Rows for rank 2, else
// Replicated; alignment 16. Tensors of 64 MiB and more are clamped to all
// tiles rather than wrapped; their allocation then fails with its own message.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Compiles a valid graph into a complete schedule.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// Lifetimes and SRAM placement of every tensor share and staging buffer:
// homes first (tensor by tensor, tile by tile), then staging buffers (phase by
// phase, transfer by transfer).
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph,
                                                          std::span<const Layout> layouts,
                                                          std::span<const Phase> phases,
                                                          const CompilerOptions& options);

}  // namespace vorn
