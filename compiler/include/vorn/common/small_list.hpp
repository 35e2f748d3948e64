// Short lists kept inside their owner.
//
// A kernel command has a handful of inputs, arguments and dimensions, planner
// schedules hold hundreds of thousands of commands, and every lowered launch
// owns a copy of its command's lists. A `SmallList` keeps up to four entries in
// the object itself, so building, copying and freeing such a list touches no
// heap; a longer list moves to the heap as a vector does. It is a sequence
// container with the vector interface, equality and ordering, and renders in
// debug form as `[a, b]` like any list.
#pragma once

#include <cstddef>

#include <absl/container/inlined_vector.h>

namespace vorn {

inline constexpr std::size_t SMALL_LIST_INLINE = 4;

template <class T>
using SmallList = absl::InlinedVector<T, SMALL_LIST_INLINE>;

}  // namespace vorn
