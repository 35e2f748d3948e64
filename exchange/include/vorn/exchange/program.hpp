// One tile's exchange program for one phase: the rows of its roles merged onto
// a single timeline that ends at the phase's horizon.
//
// Rows and builder both count cycles from the start of the phase. Appending a
// row shortens its first timed delay by the cycles the tile has already used,
// so every later word keeps its absolute cycle; `finish` pads to the horizon so
// that all tiles leave the exchange together. Every operation either succeeds
// or leaves its row or builder exactly as it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/exchange/error.hpp"
#include "vorn/exchange/instruction.hpp"

namespace vorn::exchange {

// Sum of the advances of `words`; Schedule "plan event horizon overflow" beyond
// 32 bits.
[[nodiscard]] ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Shifts a row `cycles` later by putting a delay right after its entry word.
// Zero cycles change nothing, even for a malformed row.
[[nodiscard]] ExchangeResult<void> offset_plan(ExchangeRow& row, std::uint32_t cycles);

// The program of one tile under construction.
struct PlanProgramBuilder {
  // The entry word followed by the bodies of the appended rows; never a return
  // word before `finish`.
  std::vector<std::uint32_t> words{EXCHANGE_ROW_ENTRY};
  // Sum of the advances of `words`: the cycle at which the last event so far
  // completes.
  std::uint32_t event_cycles = 0;

  // Appends the timed words of `row` so that each keeps its cycle from the
  // start of the phase; fails when the row would start before the tile's
  // earlier events end.
  [[nodiscard]] ExchangeResult<void> append_scheduled_row(const ExchangeRow& row);

  // Pads the program with one delay to `horizon` and ends it with the return
  // word. Fails when the horizon precedes the tile's events, or lies more than
  // 0x80000 cycles beyond them (Schedule "plan horizon padding overflow").
  [[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

  bool operator==(const PlanProgramBuilder&) const = default;
};

void render_debug(std::string& out, const PlanProgramBuilder& builder);

}  // namespace vorn::exchange
