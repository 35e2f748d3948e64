/*
 * Implements append transactions and the exchange and compute step builders. `first_free_tensor`
 * seeds the transaction's counter, from which `fresh` and `take` draw after `reserve` checks that
 * enough numbers remain. Unless committed, the destructor restores lifetimes changed by
 * `end_lifetimes`, truncates phases and allocations to the mark, and restores the peaks.
 * `ExchangeStep` bump-allocates staging buffers per destination tile and writes their allocations
 * at once, while `ComputeStep` only collects commands until it finishes.
 */
#include "planning/append.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "schedule/lifetime_ends.hpp"
#include "vorn/common/numeric.hpp"

namespace vorn::planning {
namespace {

// Returned by `take` only when the counter is exhausted and the count is 0, since `reserve` fails
// for any other count.
constexpr std::size_t LAST_NUMBER = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t STAGING_ALIGNMENT = 32;

}  // namespace

// For example, allocations of tensors 3 and 7 with 9 also taken give 10. An empty input gives 1,
// and a largest number of size_t's maximum gives nullopt.
std::optional<std::size_t> first_free_tensor(std::span<const Allocation> allocations,
                                             std::span<const TensorId> also_taken) {
  std::optional<std::size_t> largest;
  for (const Allocation& a : allocations)
    largest = std::max(largest.value_or(a.tensor.value), a.tensor.value);
  for (const TensorId tensor : also_taken)
    largest = std::max(largest.value_or(tensor.value), tensor.value);
  if (!largest)
    return 1;
  return checked_add(*largest, std::size_t{1});
}

AppendTransaction::AppendTransaction(Schedule& schedule, CompileError overflow,
                                     std::span<const TensorId> also_taken)
    : schedule_(schedule),
      overflow_(std::move(overflow)),
      next_(first_free_tensor(schedule.allocations, also_taken)),
      phases_(schedule.phases.size()),
      allocations_(schedule.allocations.size()),
      peak_sram_(schedule.peak_sram) {}

AppendTransaction::~AppendTransaction() {
  if (committed_)
    return;
  // Restoring in reverse order means that an allocation ended twice gets its earliest recorded end
  // written last.
  for (auto it = ended_.rbegin(); it != ended_.rend(); ++it)
    schedule_.allocations[it->first].live_until = it->second;
  schedule_.phases.erase(schedule_.phases.begin() + static_cast<std::ptrdiff_t>(phases_),
                         schedule_.phases.end());
  schedule_.allocations.erase(
      schedule_.allocations.begin() + static_cast<std::ptrdiff_t>(allocations_),
      schedule_.allocations.end());
  // Peaks are restored whole, undoing any raise made by appended allocations.
  schedule_.peak_sram = std::move(peak_sram_);
}

Result<TensorId> AppendTransaction::fresh() {
  VORN_ASSIGN_OR_RETURN(const std::size_t first, take(1));
  return TensorId{first};
}

Result<void> AppendTransaction::reserve(std::size_t count) const {
  // The numbers next … next + count − 1, each with a successor: next + count
  // must fit.
  if (count > 0 && (!next_ || !checked_add(*next_, count)))
    return std::unexpected(overflow_);
  return {};
}

Result<std::size_t> AppendTransaction::take(std::size_t count) {
  VORN_TRY(reserve(count));
  const std::size_t first = next_.value_or(LAST_NUMBER);
  if (count > 0)
    next_ = first + count;
  return first;
}

// A tensor at size_t's maximum makes `checked_add` fail, leaving the counter exhausted.
void AppendTransaction::taken(TensorId tensor) {
  if (next_ && tensor.value >= *next_)
    next_ = checked_add(tensor.value, std::size_t{1});
}

Result<void> AppendTransaction::end_lifetimes(std::span<const TensorId> tensors,
                                              std::size_t first) {
  VORN_ASSIGN_OR_RETURN(const std::vector<std::size_t> ended,
                        lifetime_ends(schedule_, tensors, first));
  // Lifetimes end at the current phase count, the index the next appended phase will have.
  const std::size_t phase = schedule_.phases.size();
  for (const std::size_t i : ended) {
    // Allocations added since the mark go with the truncation.
    if (i < allocations_)
      ended_.emplace_back(i, schedule_.allocations[i].live_until);
    schedule_.allocations[i].live_until = phase;
  }
  return {};
}

ExchangeStep::ExchangeStep(Schedule& schedule, std::string name)
    : schedule_(schedule), name_(std::move(name)), phase_(schedule.phases.size()) {}

Result<std::uint32_t> ExchangeStep::send(std::uint16_t from, std::uint16_t to, TensorId tensor,
                                         std::uint32_t bytes, std::size_t live_until) {
  // The key is (destination tile, tensor), so a repeated send returns the first buffer's address
  // without a second transfer.
  if (const auto found = sent_.find({to, tensor.value}); found != sent_.end())
    return found->second;
  std::uint32_t& used = used_[to];
  // `used` never passes the window, so neither sum below can overflow.
  const std::uint32_t start = align_u32(used, STAGING_ALIGNMENT);
  // The bound is written as a subtraction so that start + bytes is never computed past the window.
  if (bytes > VORN21_EXCHANGE_WINDOW_BYTES || start > VORN21_EXCHANGE_WINDOW_BYTES - bytes) {
    return memory_error_on(
        to, fmt::format("{} staging exhausts tile {} exchange window", name_, to), phase_);
  }
  used = start + bytes;
  const std::uint32_t address = VORN21_EXCHANGE_WINDOW_BASE + start;
  transfers_.push_back(Transfer{from, to, tensor, bytes});
  schedule_.allocations.push_back(Allocation{tensor, to, address, bytes, phase_, live_until,
                                             AllocationKind::exchange_staging(phase_)});
  sent_.emplace(std::pair{to, tensor.value}, address);
  return address;
}

// Applies the same bound as `send` without changing any state, and does not consult earlier sends.
bool ExchangeStep::fits(std::uint16_t to, std::uint32_t bytes) const {
  const auto found = used_.find(to);
  const std::uint32_t start =
      found == used_.end() ? 0 : align_u32(found->second, STAGING_ALIGNMENT);
  return bytes <= VORN21_EXCHANGE_WINDOW_BYTES && start <= VORN21_EXCHANGE_WINDOW_BYTES - bytes;
}

void ExchangeStep::finish() {
  schedule_.phases.push_back(Phase::exchange(std::move(transfers_)));
  // The moved-from vector is reset so that the step holds a known empty list.
  transfers_ = {};
}

ComputeStep::ComputeStep(std::size_t phase, std::size_t expected_commands) : phase_(phase) {
  commands_.reserve(expected_commands);
}

void ComputeStep::finish(Schedule& schedule) {
  const std::size_t phase = schedule.phases.size();
  // The phase's op number is the index at which it is actually appended, not the index given at
  // construction.
  schedule.phases.push_back(Phase::compute(OpId{phase}, std::move(commands_)));
  commands_ = {};
}

SmallList<std::uint32_t> split_over_workers(std::uint32_t units) {
  return {units, units / VORN21_WORKERS, units % VORN21_WORKERS};
}

SpecializationKey worker_key(const kernels::KernelName& kernel, SmallList<std::size_t> shape,
                             std::string role, std::uint32_t alignment) {
  // The key pairs the formatted kernel name and shape with the worker count, role and alignment.
  return SpecializationKey{kernels::format_kernel_name(kernel), std::move(shape), VORN21_WORKERS,
                           std::move(role), alignment};
}

}  // namespace vorn::planning
