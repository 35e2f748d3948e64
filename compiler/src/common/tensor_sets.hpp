// Internal to the compiler: sets of tensor numbers held as sorted lists
// without repeats, as the lifetime operations and the planners' archives keep
// them. Building one costs a sort; a lookup is a binary search.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "vorn/common/ids.hpp"

namespace vorn {

// `tensors` sorted, each once.
inline std::vector<TensorId> sorted_tensor_set(std::span<const TensorId> tensors) {
  std::vector<TensorId> out(tensors.begin(), tensors.end());
  std::ranges::sort(out);
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

// Whether the sorted list `sorted` holds `tensor`.
inline bool tensor_set_contains(std::span<const TensorId> sorted, TensorId tensor) {
  return std::ranges::binary_search(sorted, tensor);
}

}  // namespace vorn
