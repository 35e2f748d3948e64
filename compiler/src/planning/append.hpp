// The planning toolkit's one way to extend a schedule: an append transaction,
// and the builders of the exchange and compute steps it adds.
//
// `AppendTransaction` marks where the schedule ends when an operator starts
// appending, hands out fresh tensor numbers, and lets the operator add
// allocations and phases to the schedule directly, in the order it makes
// them (so snapshots it takes part-way see what it placed). Unless `commit` is
// called, destroying the transaction truncates the phases and allocations
// back to the mark and restores the per-tile peaks: every early return of an
// appending operation gives the strong guarantee, written once here.
// Operators that edit allocations which were there before the mark do so
// only after their last fallible step.
//
// Fresh tensor numbers start one past the largest tensor the schedule
// allocates (or that the caller also names as taken; 1 when there is none)
// and are handed out in increasing order. A number is handed out only when
// its successor still fits the machine word, so the next append always has a
// first number; when none is left, the operator's own "… tensor ID overflow"
// error is returned, never a wrapped number.
//
// `ExchangeStep` builds one exchange phase. Each staged copy gets its receive
// buffer from a per-tile cursor at the bottom of the destination's exchange
// window, 32-byte aligned, and a tensor sent to a tile twice in one step is
// sent once, both readers sharing the buffer (one exchange cannot deliver a
// tensor to a tile twice). A window that cannot hold a copy fails with one
// message shape: Memory "{step} staging exhausts tile {tile} exchange window",
// carrying the tile and the phase. Staging allocations are written to the
// schedule as the copies are sent; the phase itself when the step finishes.
//
// `ComputeStep` collects the kernel commands of one compute phase; the
// helpers below it build the pieces every planner's commands share.
//
// Cost: constant per tensor number, allocation and command; `send` is one
// hash lookup; ending lifetimes scans the allocations from the given index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vorn/common/error.hpp"
#include "vorn/common/kernels.hpp"
#include "vorn/common/machine.hpp"
#include "vorn/schedule/schedule.hpp"

namespace vorn::planning {

// One past the largest tensor number `allocations` and `also_taken` hold, 1
// when they hold none; nullopt when that number does not fit the machine
// word.
std::optional<std::size_t> first_free_tensor(std::span<const Allocation> allocations,
                                             std::span<const TensorId> also_taken = {});

class AppendTransaction {
 public:
  // Starts appending to `schedule`; `overflow` is the error to return when no
  // tensor number is left.
  AppendTransaction(Schedule& schedule, CompileError overflow,
                    std::span<const TensorId> also_taken = {});
  // The same for an operator that makes no tensors of its own.
  explicit AppendTransaction(Schedule& schedule)
      : AppendTransaction(schedule, CompileError::graph("tensor ID overflow")) {}
  AppendTransaction(const AppendTransaction&) = delete;
  AppendTransaction& operator=(const AppendTransaction&) = delete;
  ~AppendTransaction();

  Schedule& schedule() { return schedule_; }
  const Schedule& schedule() const { return schedule_; }
  // The index the next phase added will have.
  std::size_t next_phase() const { return schedule_.phases.size(); }
  // Phases and allocations the schedule had when the transaction started.
  std::size_t first_phase() const { return phases_; }
  std::size_t first_allocation() const { return allocations_; }

  // A fresh tensor number, or the overflow error.
  [[nodiscard]] Result<TensorId> fresh();
  // Checks that `count` fresh numbers are left, so that the caller may take
  // them later without a failure in between; the overflow error otherwise.
  [[nodiscard]] Result<void> reserve(std::size_t count) const;
  // Takes the next `count` numbers as one block, for a child schedule
  // renumbered to start at the returned number; the overflow error when they
  // are not all left.
  [[nodiscard]] Result<std::size_t> take(std::size_t count);
  // Skips past `tensor` when it is at or beyond the next fresh number, for
  // numbers a child brought along.
  void taken(TensorId tensor);

  // Ends the lifetimes of `tensors` (and the homes inside them) at the
  // schedule's current end, as `end_tensor_lifetimes` does, looking only at
  // the allocations from index `first` on; undone with the rest unless
  // committed.
  [[nodiscard]] Result<void> end_lifetimes(std::span<const TensorId> tensors, std::size_t first);

  // Keeps everything added.
  void commit() { committed_ = true; }

 private:
  Schedule& schedule_;
  CompileError overflow_;
  std::optional<std::size_t> next_;  // the next fresh number; none when exhausted
  std::size_t phases_ = 0;
  std::size_t allocations_ = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram_;
  // Allocations before the mark whose lifetime end changed, with the old end.
  std::vector<std::pair<std::size_t, std::size_t>> ended_;
  bool committed_ = false;
};

class ExchangeStep {
 public:
  // The step becomes the schedule's next phase when it finishes; `name`
  // begins its exhausted-window message.
  ExchangeStep(Schedule& schedule, std::string name);

  std::size_t phase() const { return phase_; }

  // Sends `bytes` of `tensor` from tile `from` to tile `to` and gives the
  // copy a receive buffer on `to`, live from this phase until `live_until`.
  // Returns the buffer's address; a tensor this step already sends to `to`
  // is not sent again and its first buffer is returned.
  [[nodiscard]] Result<std::uint32_t> send(std::uint16_t from, std::uint16_t to, TensorId tensor,
                                           std::uint32_t bytes, std::size_t live_until);

  // Whether a copy of `bytes` not yet sent to `to` would still fit its
  // window in this step.
  bool fits(std::uint16_t to, std::uint32_t bytes) const;
  // Whether any copy has been sent.
  bool empty() const { return transfers_.empty(); }

  // Appends the exchange phase with its transfers in the order sent.
  void finish();

 private:
  Schedule& schedule_;
  std::string name_;
  std::size_t phase_ = 0;
  std::vector<Transfer> transfers_;
  absl::flat_hash_map<std::uint16_t, std::uint32_t> used_;  // window bytes taken per tile
  absl::flat_hash_map<std::pair<std::uint16_t, std::size_t>, std::uint32_t> sent_;
};

// The kernel commands of one compute phase.
class ComputeStep {
 public:
  // The step is to become phase `phase` of the schedule, which it is when
  // the phases before it have been added by the time it finishes.
  explicit ComputeStep(std::size_t phase, std::size_t expected_commands = 0);

  std::size_t phase() const { return phase_; }
  KernelCommand& add(KernelCommand command) { return commands_.emplace_back(std::move(command)); }
  KernelCommand& add() { return commands_.emplace_back(); }

  // Appends the compute phase, its `op` the phase's own index.
  void finish(Schedule& schedule);

  std::span<const KernelCommand> commands() const { return commands_; }

 private:
  std::size_t phase_ = 0;
  std::vector<KernelCommand> commands_;
};

// `result`, with a memory error that names no tile given `tile` and
// `phase`: the allocators know only the list they search, the planner which
// tile and phase it was for.
template <class T>
[[nodiscard]] Result<T> on_tile(Result<T> result, std::uint16_t tile, std::size_t phase) {
  if (!result) {
    if (auto* memory = std::get_if<CompileError::Memory>(&result.error().value);
        memory != nullptr && !memory->tile) {
      memory->tile = tile;
      memory->phase = phase;
    }
  }
  return result;
}

// The arguments of a kernel that splits `units` over the tile's workers:
// [units, units / workers, units mod workers].
SmallList<std::uint32_t> split_over_workers(std::uint32_t units);

// The key of a kernel run by all the tile's workers.
SpecializationKey worker_key(const kernels::KernelName& kernel, SmallList<std::size_t> shape,
                             std::string role, std::uint32_t alignment);

}  // namespace vorn::planning
