// Tile memory allocators placing tens of thousands of blocks over the 1,472
// tiles of a k720 board.
//
// Blocks arrive wave after wave, one per tile in each wave, with sizes from
// 512 bytes to 8 KiB, lifetimes of one to four waves and every eighth block
// resident to the end. `allocate_region` and the occupied-interval allocators
// read one tile's list per placement and should scale linearly in the block
// count; `find_free_region` and `find_free_region_in_arenas` scan the whole
// allocation list per call by design, so their time grows with its square.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "vorn/memory/arena.hpp"
#include "vorn/memory/policy.hpp"
#include "vorn/memory/region.hpp"

namespace vorn {
namespace {

constexpr std::uint16_t kTiles = 1472;

struct Block {
  std::uint16_t tile;
  std::uint32_t size;
  std::size_t live_from;
  std::size_t live_until;
};

std::vector<Block> make_blocks(std::size_t count) {
  std::vector<Block> blocks;
  blocks.reserve(count);
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t bits = state >> 33;
    const std::size_t wave = i / kTiles;
    blocks.push_back(Block{
        static_cast<std::uint16_t>(i % kTiles),
        static_cast<std::uint32_t>(512 * (1 + bits % 16)),
        wave,
        (bits >> 8) % 8 == 0 ? LIVE_TO_END : wave + 1 + (bits >> 4) % 4,
    });
  }
  return blocks;
}

const std::array kDataArenas{
    MemoryArena{VORN21_ORDINARY_LOW_MEMORY_BASE, VORN21_ORDINARY_LOW_MEMORY_LIMIT},
    MemoryArena{VORN21_ORDINARY_HIGH_MEMORY_BASE, VORN21_ORDINARY_HIGH_MEMORY_LIMIT},
};

// A schedule's allocation list holding `blocks`, placed by allocate_region.
std::vector<Allocation> place_all(const std::vector<Block>& blocks) {
  std::vector<Allocation> allocations;
  allocations.reserve(blocks.size());
  AllocationsByTile by_tile;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    auto placed = allocate_region(allocations, by_tile, TensorId{i}, b.tile, b.size, b.live_from,
                                  b.live_until, 16, AllocationKind::home(), kDataArenas, "block");
    if (!placed)
      return {};
  }
  return allocations;
}

void set_rate(benchmark::State& state, std::size_t blocks) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks));
}

void BM_AllocateRegion(benchmark::State& state) {
  const auto blocks = make_blocks(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto allocations = place_all(blocks);
    if (allocations.size() != blocks.size())
      state.SkipWithError("a block did not fit");
    benchmark::DoNotOptimize(allocations.data());
  }
  set_rate(state, blocks.size());
}
BENCHMARK(BM_AllocateRegion)->Arg(14720)->Arg(44160)->Unit(benchmark::kMillisecond);

// Places every block with `find`, which searches the whole allocation list,
// and appends each allocation as the caller of such a search does.
template <class Find>
void place_by_search(benchmark::State& state, Find find) {
  const auto blocks = make_blocks(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Allocation> allocations;
    allocations.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      const Result<std::uint32_t> address = find(allocations, b);
      if (!address) {
        state.SkipWithError("a block did not fit");
        break;
      }
      allocations.push_back(Allocation{TensorId{i}, b.tile, *address, b.size, b.live_from,
                                       b.live_until, AllocationKind::home()});
    }
    benchmark::DoNotOptimize(allocations.data());
  }
  set_rate(state, blocks.size());
}

void BM_FindFreeRegion(benchmark::State& state) {
  const MemoryConstraint window{VORN21_ORDINARY_HIGH_MEMORY_BASE, VORN21_ORDINARY_HIGH_MEMORY_LIMIT,
                                16, MemoryPlacement::High};
  place_by_search(state, [&](const std::vector<Allocation>& allocations, const Block& b) {
    return find_free_region(allocations, b.tile, b.size, b.live_from, b.live_until, window);
  });
}
BENCHMARK(BM_FindFreeRegion)->Arg(4416)->Arg(14720)->Unit(benchmark::kMillisecond);

void BM_FindFreeRegionInArenas(benchmark::State& state) {
  place_by_search(state, [&](const std::vector<Allocation>& allocations, const Block& b) {
    return find_free_region_in_arenas(allocations, b.tile, b.size, b.live_from, b.live_until,
                                      kDataArenas, 16, MemoryPlacement::Low);
  });
}
BENCHMARK(BM_FindFreeRegionInArenas)->Arg(4416)->Arg(14720)->Unit(benchmark::kMillisecond);

// A parent schedule of 16 blocks per tile, then a snapshot of everything live
// from its last wave on, as a planner appending to it takes.
std::vector<Allocation> parent_schedule() {
  return place_all(make_blocks(16 * kTiles));
}
constexpr std::size_t kAppendPhase = 15;

void BM_OccupiedIntervalsByTile(benchmark::State& state) {
  const auto parent = parent_schedule();
  for (auto _ : state) {
    auto occupied = occupied_intervals_by_tile(parent, kTiles, kAppendPhase, LIVE_TO_END, 0,
                                               VORN21_ORDINARY_HIGH_MEMORY_LIMIT);
    benchmark::DoNotOptimize(occupied.data());
  }
  set_rate(state, parent.size());
}
BENCHMARK(BM_OccupiedIntervalsByTile)->Unit(benchmark::kMillisecond);

// Places `count` blocks into one snapshot, each with `place`; the snapshot is
// taken outside the timed region.
template <class Place>
void place_into_snapshot(benchmark::State& state, Place place) {
  const auto parent = parent_schedule();
  const auto blocks = make_blocks(static_cast<std::size_t>(state.range(0)));
  const auto snapshot = occupied_intervals_by_tile(parent, kTiles, kAppendPhase, LIVE_TO_END, 0,
                                                   VORN21_ORDINARY_HIGH_MEMORY_LIMIT);
  for (auto _ : state) {
    state.PauseTiming();
    auto occupied = snapshot;
    state.ResumeTiming();
    for (const Block& b : blocks) {
      if (!place(occupied[b.tile], b.size / 2)) {
        state.SkipWithError("a block did not fit");
        break;
      }
    }
    benchmark::DoNotOptimize(occupied.data());
  }
  set_rate(state, blocks.size());
}

// 10 and 30 blocks per tile, placed low and high.
void snapshot_args(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"blocks", "high"})->ArgsProduct({{14720, 44160}, {0, 1}});
  benchmark->Unit(benchmark::kMillisecond);
}

void BM_AllocateFromOccupied(benchmark::State& state) {
  const auto placement = state.range(1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High;
  const MemoryConstraint window{VORN21_ORDINARY_HIGH_MEMORY_BASE, VORN21_ORDINARY_HIGH_MEMORY_LIMIT,
                                32, placement};
  place_into_snapshot(state, [&](OccupiedIntervals& occupied, std::uint32_t size) {
    return allocate_from_occupied(occupied, size, window).has_value();
  });
}
BENCHMARK(BM_AllocateFromOccupied)->Apply(snapshot_args);

void BM_AllocateFromOccupiedArenas(benchmark::State& state) {
  const auto placement = state.range(1) == 0 ? MemoryPlacement::Low : MemoryPlacement::High;
  const std::array order{Vorn21MemoryRegion::ordinary_high(), Vorn21MemoryRegion::ordinary_low(),
                         Vorn21MemoryRegion::interleaved()};
  const auto policy = MemoryPolicy::vorn21(VORN21_ORDINARY_LOW_MEMORY_BASE,
                                           VORN21_ORDINARY_HIGH_MEMORY_LIMIT, order, order);
  if (!policy) {
    state.SkipWithError("invalid policy");
    return;
  }
  place_into_snapshot(state, [&](OccupiedIntervals& occupied, std::uint32_t size) {
    return allocate_from_occupied_arenas(occupied, size, policy->transient, 32, placement)
        .has_value();
  });
}
BENCHMARK(BM_AllocateFromOccupiedArenas)->Apply(snapshot_args);

}  // namespace
}  // namespace vorn
