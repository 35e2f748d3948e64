/*
 * Helpers for appending to a schedule: a fresh tensor number, bump allocation in the exchange
 * window through a caller-held cursor, and trimming the phase and allocation lists back to earlier
 * sizes.
 */
#include "schedule/appending.hpp"

#include <string>

#include "vorn/common/numeric.hpp"

namespace vorn::appending {

std::optional<std::size_t> next_tensor_number(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& a : schedule.allocations)
    largest = std::max(largest, a.tensor.value);
  // Gives nullopt only when the largest number is already the maximum `size_t`.
  return checked_add(largest, std::size_t{1});
}

Result<std::uint32_t> stage(std::uint32_t& cursor, std::uint32_t bytes, std::string_view overflow,
                            std::string_view exhausted) {
  const std::uint32_t address = cursor;
  const auto end = checked_add(address, bytes);
  // The next cursor is 32-byte aligned. For example, cursor 0 with 40 bytes gives an end of 40 and
  // a next cursor of 64.
  const auto next = end ? checked_align_u32(*end, 32) : std::nullopt;
  if (!next)
    return memory_error(std::string(overflow));
  // The limit is checked against the unpadded end, so the last bytes may fit even when the padded
  // cursor would pass the limit.
  if (*end > VORN21_EXCHANGE_WINDOW_LIMIT)
    return memory_error(std::string(exhausted));
  cursor = *next;
  return address;
}

void truncate(Schedule& schedule, std::size_t phases, std::size_t allocations) {
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phases),
                        schedule.phases.end());
  schedule.allocations.erase(
      schedule.allocations.begin() + static_cast<std::ptrdiff_t>(allocations),
      schedule.allocations.end());
}

}  // namespace vorn::appending
