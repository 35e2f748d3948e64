// Identifiers shared by the graph, the schedule and every planner.
//
// Plain indices, never references: a `TensorId` is a graph tensor's position in
// a compiled schedule and a planner's own block, shard or scratch number in a
// planned one; an `OpId` is a graph operation or a planner's compute-phase
// number. Both order and compare by value; the full machine-word range is
// valid, so code that derives a neighbour (`value + 1`) checks for overflow.
#pragma once

#include <compare>
#include <cstddef>
#include <string>

namespace vorn {

// Index of a tensor in `Graph::tensors` (or a planner's own block number).
struct TensorId {
  std::size_t value = 0;
  auto operator<=>(const TensorId&) const = default;
};

// Index of an operation in `Graph::ops` (or a planner's compute-step number).
struct OpId {
  std::size_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

// `TensorId(3)`, `OpId(0)`.
void render_debug(std::string& out, TensorId id);
void render_debug(std::string& out, OpId id);

}  // namespace vorn
