// The row-wise planners from arbitrary configurations: the stand-alone FP16
// affine layer norm, then a run of appends on a growing schedule — the layer
// norm in its three forms, the row-sharded residual add, the blocked
// C16-to-A16 GeLU, and ending and pinning tensor lifetimes — over resident
// row shards, resident 64-column blocks or the output blocks of a planned
// FP16 GEMM. Sizes are drawn small with every field now and then taking any
// value of its type, and now and then one shard or block handed to a call
// is corrupted. A failed call must leave the schedule exactly as it was.
// While every call so far was given data the schedule holds, live, the
// schedule must pass the verifier (no alias at all unless a GEMM brought its
// own) and, on a tile count the k720 has, lower — judged at the end of the
// run and before the first call on unsound input. The two documented limits
// are left out: a staged add source larger than one exchange transfer, and
// pinning a tensor over bytes another one held before.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/gemm/gelu_transition.hpp>
#include <vorn/rowwise/layer_norm.hpp>
#include <vorn/rowwise/residual_add.hpp>
#include <vorn/schedule/lifetimes.hpp>

#include "corrupt.hpp"
#include "fuzz_input.hpp"
#include "schedule_check.hpp"

namespace {

using vorn::Allocation;
using vorn::BlockPlacement;
using vorn::LIVE_TO_END;
using vorn::MemoryArena;
using vorn::RowShardPlacement;
using vorn::Schedule;
using vorn::TensorId;
using vorn::VerifyOptions;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::maybe_corrupt;
using vorn::fuzz::require;

constexpr std::uint32_t kDataBase = 0xa0000;
constexpr std::uint32_t kDataLimit = 0xe8000;
// Inputs the harness places itself sit below the planners' data range.
constexpr std::uint32_t kInputBase = 0x90000;
constexpr std::uint32_t kInputLimit = 0xa0000;
constexpr std::size_t kMaxStandaloneShards = 1024;
constexpr std::size_t kMaxOperations = 8;
// One exchange moves at most this many bytes; a larger staged add source is
// accepted by the planner and reported by the verifier.
constexpr std::uint64_t kTransferLimit = 16592;

using Matrix = std::vector<RowShardPlacement>;

struct State {
  Schedule schedule;
  std::vector<Matrix> matrices;      // row-sharded matrices the schedule holds
  std::vector<BlockPlacement> gelu;  // 64-column blocks a GeLU may read
  VerifyOptions options = VerifyOptions::strict();
  bool checked = true;                   // every call so far had sound input: results must verify
  std::string_view last = "its inputs";  // the last call that succeeded
};

std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

std::size_t next_tensor(const Schedule& schedule) {
  std::size_t next = 0;
  for (const Allocation& a : schedule.allocations)
    next = std::max(next, a.tensor.value + 1);
  return next;
}

// Whether `tensor` has a home of at least `size` bytes at `address`, live
// from now on.
bool live_home(const Schedule& schedule, TensorId tensor, std::uint16_t tile, std::uint32_t address,
               std::uint64_t size) {
  return std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.address == address && a.size >= size &&
           a.kind.is_home() && a.live_from <= schedule.phases.size() && a.live_until == LIVE_TO_END;
  });
}

bool live(const Schedule& schedule, std::span<const RowShardPlacement> shards) {
  return std::ranges::all_of(shards, [&](const RowShardPlacement& s) {
    return live_home(schedule, s.tensor, s.tile, s.address, vorn::row_shard_bytes(s));
  });
}

bool live(const Schedule& schedule, std::span<const BlockPlacement> blocks) {
  return std::ranges::all_of(blocks, [&](const BlockPlacement& b) {
    return live_home(schedule, b.tensor, b.tile, b.address, std::uint64_t{b.rows} * b.columns * 2);
  });
}

// A data range: mostly the usual one, sometimes a narrow one inside it or
// one at the edge of the window or of interleaved memory, sometimes anything.
MemoryArena range(FuzzInput& in) {
  MemoryArena r{kDataBase, kDataLimit};
  switch (in.u8() & 7) {
    case 0:
      r = {in.u32(), in.u32()};
      break;
    case 1:
      r.base = kDataBase + 8 * in.below(0x1000);
      r.limit = r.base + 8 * in.below(0x1000);
      break;
    case 2:
      r.base = in.flag() ? 0x4f000 : 0x88000;
      r.limit = r.base + 0x1000;
      break;
    default:
      break;
  }
  return r;
}

std::vector<MemoryArena> arenas(FuzzInput& in) {
  std::vector<MemoryArena> out(in.below(4));
  for (MemoryArena& arena : out)
    arena = range(in);
  return out;
}

// Per tile, where the next input goes.
class InputCursor {
 public:
  // The address for `bytes` on `tile`, or none when the input area is full.
  std::optional<std::uint32_t> place(std::uint16_t tile, std::uint64_t bytes) {
    auto [at, inserted] = next_.try_emplace(tile, kInputBase);
    const std::uint64_t end = at->second + bytes;
    if (end > kInputLimit)
      return std::nullopt;
    const std::uint32_t address = at->second;
    at->second = static_cast<std::uint32_t>((end + 31) / 32 * 32);
    return address;
  }

 private:
  std::map<std::uint16_t, std::uint32_t> next_;
};

std::uint16_t tile_of(FuzzInput& in, const Schedule& schedule) {
  return static_cast<std::uint16_t>(in.below(schedule.tile_count));
}

std::uint16_t columns(FuzzInput& in) {
  switch (in.u8() & 15) {
    case 0:
      return in.u16();
    case 1:
      return static_cast<std::uint16_t>(2 * in.between(1, 64));
    default:
      return static_cast<std::uint16_t>(16 * in.between(1, 8));
  }
}

// Resident row shards, held from phase 0: a few matrices sharing one row
// partition (the residual add pairs shards covering the same rows), each
// shard on a drawn tile.
void add_matrices(FuzzInput& in, State& state, InputCursor& cursor) {
  for (std::uint32_t group = in.between(1, 2); group > 0; --group) {
    std::vector<std::uint16_t> rows(in.between(1, (in.u8() & 7) == 0 ? 48 : 6));
    for (std::uint16_t& r : rows)
      r = static_cast<std::uint16_t>((in.u8() & 31) == 0 ? in.u16() : in.between(1, 8));
    const std::uint16_t width = columns(in);
    for (std::uint32_t copy = in.between(1, 3); copy > 0; --copy) {
      Matrix matrix;
      std::uint16_t start = 0;
      for (const std::uint16_t r : rows) {
        RowShardPlacement s{tile_of(in, state.schedule),           start, r, width,
                            TensorId{next_tensor(state.schedule)}, 0};
        const auto address = cursor.place(s.tile, vorn::row_shard_bytes(s));
        if (!address)
          return;
        s.address = *address;
        state.schedule.allocations.push_back(Allocation{
            s.tensor, s.tile, s.address, static_cast<std::uint32_t>(vorn::row_shard_bytes(s)), 0,
            LIVE_TO_END, vorn::AllocationKind::home()});
        matrix.push_back(s);
        start = static_cast<std::uint16_t>(start + r);
      }
      state.matrices.push_back(std::move(matrix));
    }
  }
}

// Resident 64-column blocks for the GeLU when no GEMM provides them.
void add_blocks(FuzzInput& in, State& state, InputCursor& cursor) {
  for (std::uint32_t n = in.below(6); n > 0; --n) {
    BlockPlacement b;
    b.tensor = TensorId{next_tensor(state.schedule)};
    b.tile = tile_of(in, state.schedule);
    b.block_column = static_cast<std::uint16_t>(state.gelu.size());
    b.rows = static_cast<std::uint16_t>(in.between(1, 16));
    b.column_start = static_cast<std::uint16_t>(64 * b.block_column);
    b.columns = 64;
    const std::uint32_t bytes = std::uint32_t{b.rows} * b.columns * 2;
    const auto address = cursor.place(b.tile, bytes);
    if (!address)
      return;
    b.address = *address;
    state.schedule.allocations.push_back(Allocation{b.tensor, b.tile, b.address, bytes, 0,
                                                    LIVE_TO_END, vorn::AllocationKind::home()});
    state.gelu.push_back(b);
  }
}

// Verified and lowered once, when the run ends or before its first call on
// unsound input: appends only add phases and allocations and only shorten
// lifetimes, so what breaks on the way stays broken (and the verifier's
// fixed cost per call would dominate a run).
void check(const State& state, const Schedule& schedule) {
  if (!state.checked)
    return;
  const std::string producer = "a row-wise schedule ending with " + std::string(state.last);
  vorn::fuzz::require_verified(schedule, state.options, producer, state.matrices);
  vorn::fuzz::require_lowers(schedule, producer, state.matrices);
}

// A failed call must leave the schedule as it was; a call on input the
// schedule does not hold stops the checking from there on.
template <class Result>
bool settled(State& state, const Result& result, const Schedule& before, bool sound,
             std::string_view what) {
  if (!result) {
    require(state.schedule == before, what);
    return false;
  }
  if (!sound) {
    check(state, before);
    state.checked = false;
  }
  return true;
}

Matrix& pick(FuzzInput& in, State& state) {
  return state.matrices[in.below(static_cast<std::uint32_t>(state.matrices.size()))];
}

void layer_norm(FuzzInput& in, State& state) {
  Matrix input = pick(in, state);
  const bool sound = !maybe_corrupt(in, std::span(input)) && live(state.schedule, input);
  const MemoryArena r = range(in);
  const vorn::AppendAffineLayerNormConfig config{r.base, r.limit,
                                                 (in.u8() & 7) == 0 ? in.u32() : bits(1e-5f)};
  const Schedule before = state.schedule;
  vorn::Result<vorn::AppendedAffineLayerNorm> appended;
  switch (in.below(3)) {
    case 0:
      appended = vorn::append_affine_layer_norm_f16(state.schedule, input, config);
      break;
    case 1: {
      const std::vector<MemoryArena> pair = arenas(in);
      appended = vorn::append_affine_layer_norm_f16_in_arenas(state.schedule, input, config, pair);
      break;
    }
    default: {
      vorn::MemoryPolicy memory;
      memory.resident = arenas(in);
      memory.transient = arenas(in);
      appended = vorn::append_affine_layer_norm_f16_with_memory_policy(state.schedule, input,
                                                                       config, memory);
      break;
    }
  }
  if (!settled(state, appended, before, sound, "a failed layer norm append changed the schedule"))
    return;
  state.last = "an appended layer norm";
  state.matrices.push_back(std::move(appended->output));
}

void residual_add(FuzzInput& in, State& state) {
  Matrix destination = pick(in, state);
  Matrix source = pick(in, state);
  if (in.flag())
    std::ranges::reverse(source);
  bool sound = !maybe_corrupt(in, std::span(destination)) &&
               !maybe_corrupt(in, std::span(source)) && live(state.schedule, destination) &&
               live(state.schedule, source);
  const Schedule before = state.schedule;
  auto sum = vorn::append_add_f16_row_shards_in_place(state.schedule, destination, source);
  // A staged source larger than one exchange transfer is planned but the
  // verifier reports it, as documented.
  sound = sound && std::ranges::all_of(source, [](const RowShardPlacement& s) {
            return vorn::row_shard_bytes(s) <= kTransferLimit;
          });
  if (!settled(state, sum, before, sound, "a failed residual add changed the schedule"))
    return;
  require(*sum == destination, "a residual add's result is not its destination");
  state.last = "a residual add";
}

void gelu(FuzzInput& in, State& state) {
  std::vector<BlockPlacement> source = state.gelu;
  const bool sound = !maybe_corrupt(in, std::span(source)) && live(state.schedule, source);
  const MemoryArena r = range(in);
  const Schedule before = state.schedule;
  auto output = vorn::append_c16_to_a16_blocks_gelu_f16(state.schedule, source, r.base, r.limit);
  if (!settled(state, output, before, sound, "a failed blocked GeLU changed the schedule"))
    return;
  require(output->size() == source.size(), "a blocked GeLU lost blocks");
  state.last = "a blocked GeLU";
  state.gelu = std::move(*output);
}

// Tensors of one matrix, sometimes with a number the schedule may not know.
std::vector<TensorId> tensors(FuzzInput& in, State& state) {
  std::vector<TensorId> out;
  for (const RowShardPlacement& s : pick(in, state))
    out.push_back(s.tensor);
  if ((in.u8() & 7) == 0)
    out.push_back(TensorId{in.flag() ? in.u64() : in.below(64)});
  return out;
}

void end_lifetimes(FuzzInput& in, State& state) {
  const std::vector<TensorId> ended = tensors(in, state);
  const Schedule before = state.schedule;
  auto result = vorn::end_tensor_lifetimes(state.schedule, ended);
  if (!settled(state, result, before, true, "a failed end of lifetimes changed the schedule"))
    return;
  // Ending only shortens lifetimes.
  require(state.schedule.allocations.size() == before.allocations.size(),
          "ending lifetimes changed the allocations");
  for (std::size_t i = 0; i < before.allocations.size(); ++i) {
    Allocation a = state.schedule.allocations[i];
    require(a.live_until <= before.allocations[i].live_until, "ending lifetimes lengthened one");
    a.live_until = before.allocations[i].live_until;
    require(a == before.allocations[i], "ending lifetimes changed more than lifetimes");
  }
  state.last = "ended lifetimes";
}

bool bytes_overlap(const Allocation& a, const Allocation& b) {
  return a.tile == b.tile && std::uint64_t{a.address} < std::uint64_t{b.address} + b.size &&
         std::uint64_t{b.address} < std::uint64_t{a.address} + a.size;
}

// Pinning is sound when every allocation sharing bytes with a pinned home
// already shared its lifetime: nothing held those bytes before or after it.
bool pinning_adds_no_overlap(const Schedule& schedule, std::span<const TensorId> pinned) {
  for (const Allocation& h : schedule.allocations) {
    if (!h.kind.is_home() || std::ranges::find(pinned, h.tensor) == pinned.end())
      continue;
    for (const Allocation& a : schedule.allocations) {
      if (&a != &h && bytes_overlap(a, h) &&
          !vorn::lifetimes_overlap(a.live_from, a.live_until, h.live_from, h.live_until))
        return false;
    }
  }
  return true;
}

void pin(FuzzInput& in, State& state) {
  const std::vector<TensorId> pinned = tensors(in, state);
  const bool sound = pinning_adds_no_overlap(state.schedule, pinned);
  const Schedule before = state.schedule;
  auto result = vorn::make_tensors_resident(state.schedule, pinned);
  if (!settled(state, result, before, sound, "a failed pinning changed the schedule"))
    return;
  state.last = "pinned tensors";
}

// The stand-alone planner; on success its input and output shards seed the
// appends.
bool standalone(FuzzInput& in, State& state) {
  vorn::AffineLayerNormConfig c;
  c.rows = in.dimension(64);
  c.columns = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(16 * in.between(1, 16));
  c.row_block_dimension = in.dimension(16);
  c.tile_count = (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(1, 32));
  const MemoryArena r = range(in);
  c.data_base = r.base;
  c.data_limit = r.limit;
  c.epsilon_bits = (in.u8() & 7) == 0 ? in.u32() : bits(1e-5f);
  if (c.row_block_dimension != 0 &&
      (std::size_t{c.rows} + c.row_block_dimension - 1) / c.row_block_dimension >
          kMaxStandaloneShards)
    return false;
  auto plan = vorn::plan_affine_layer_norm_f16(c);
  if (!plan)
    return false;
  require(plan == vorn::plan_affine_layer_norm_f16(c),
          "planning the same layer norm twice differs");
  state.schedule = plan->schedule;
  state.last = "a planned layer norm";
  state.matrices = {plan->input, plan->output};
  return true;
}

bool resident_inputs(FuzzInput& in, State& state) {
  state.schedule.tile_count =
      (in.u8() & 7) == 0 ? in.u16() : static_cast<std::uint16_t>(in.between(1, 16));
  if (state.schedule.tile_count == 0)
    return false;
  for (std::uint32_t p = in.below(3); p > 0; --p)
    state.schedule.phases.push_back(vorn::Phase::exchange({}));
  InputCursor cursor;
  if (in.flag()) {
    // A small FP16 GEMM whose output blocks the GeLU reads; it brings its own
    // aliases (evacuation chunks), so nesting is allowed from here on.
    vorn::BlockedGemmConfig g{static_cast<std::uint16_t>(in.between(1, 48)),
                              static_cast<std::uint16_t>(64 * in.between(1, 2)),
                              static_cast<std::uint16_t>(64 * in.between(1, 3)),
                              64,
                              64,
                              static_cast<std::uint16_t>(in.between(1, 24)),
                              state.schedule.tile_count,
                              kDataBase,
                              kDataLimit,
                              vorn::GemmDataType::f16()};
    g.tile_count = static_cast<std::uint16_t>(std::min<std::uint32_t>(g.tile_count, 64));
    if (g.tile_count < 2)
      g.tile_count = 2;
    auto plan = vorn::plan_blocked_gemm(g);
    if (!plan)
      return false;
    state.schedule = std::move(plan->schedule);
    state.gelu = std::move(plan->output);
    state.options = VerifyOptions{};
  } else {
    add_blocks(in, state, cursor);
  }
  // Not verified here: the check at the end of the run names an unsound
  // start as a schedule "ending with its inputs".
  add_matrices(in, state, cursor);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  State state;
  if (!(in.flag() ? standalone(in, state) : resident_inputs(in, state)))
    return 0;
  for (std::size_t step = 0; step < kMaxOperations && !in.empty(); ++step) {
    switch (in.below(6)) {
      case 0:
      case 1:
        if (!state.matrices.empty())
          layer_norm(in, state);
        break;
      case 2:
        if (!state.matrices.empty())
          residual_add(in, state);
        break;
      case 3:
        if (!state.gelu.empty())
          gelu(in, state);
        break;
      case 4:
        if (!state.matrices.empty())
          end_lifetimes(in, state);
        break;
      default:
        if (!state.matrices.empty())
          pin(in, state);
        break;
    }
  }
  check(state, state.schedule);
  return 0;
}
