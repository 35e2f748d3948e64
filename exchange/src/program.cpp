#include "vorn/exchange/program.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "vorn/support/result.hpp"

namespace vorn::exchange {
namespace {

// Largest advance one delay word can express.
constexpr std::uint32_t MAX_DELAY_ADVANCE = DELAY_ADVANCE.max() + 1;

ExchangeError horizon_overflow() {
  return ExchangeError::schedule("plan event horizon overflow");
}

}  // namespace

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (std::uint32_t word : words) {
    if (__builtin_add_overflow(total, instruction_advance(word), &total)) {
      return std::unexpected(horizon_overflow());
    }
  }
  return total;
}

ExchangeResult<void> offset_plan(ExchangeRow& row, std::uint32_t cycles) {
  if (cycles == 0) {
    return {};
  }
  if (row[0] != EXCHANGE_ROW_ENTRY) {
    return std::unexpected(ExchangeError::schedule("plan offset entry"));
  }
  const auto end = std::find(row.begin(), row.end(), EXCHANGE_ROW_RETURN);
  if (end == row.end()) {
    return std::unexpected(ExchangeError::schedule("plan offset return"));
  }
  if (end + 1 == row.end() || cycles > MAX_DELAY_ADVANCE) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  std::copy_backward(row.begin() + 1, end + 1, end + 2);
  row[1] = delay(cycles - 1);
  return {};
}

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(const ExchangeRow& row) {
  if (row[0] != EXCHANGE_ROW_ENTRY) {
    return std::unexpected(ExchangeError::schedule("exchange row entry"));
  }
  // One pass copies the body, finds its first timed word and sums the row's
  // advances: lowering a board-sized product appends hundreds of thousands of
  // rows.
  ExchangeRow body{};
  std::size_t length = 0;
  std::size_t first = EXCHANGE_ROW_WORDS;
  std::uint64_t row_cycles = 0;
  std::size_t i = 1;
  for (; i < row.size() && row[i] != EXCHANGE_ROW_RETURN; ++i) {
    const std::uint32_t advance = instruction_advance(row[i]);
    if (advance != 0 && first == EXCHANGE_ROW_WORDS)
      first = length;
    row_cycles += advance;
    body[length++] = row[i];
  }
  if (i == row.size()) {
    return std::unexpected(ExchangeError::schedule("exchange row return"));
  }

  if (event_cycles != 0) {
    if (first == EXCHANGE_ROW_WORDS) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t first_advance = instruction_advance(body[first]);
    if (first_advance <= event_cycles) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    VORN_TRY(set_instruction_advance(body[first], first_advance - event_cycles));
  }
  // The shortened first event keeps every later word's cycle, so the tile's
  // events now end where the row's do. The new total is checked before
  // anything is appended, so a failure leaves the builder's words and cycle
  // count consistent.
  if (row_cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(horizon_overflow());
  }
  words.insert(words.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
  event_cycles = static_cast<std::uint32_t>(row_cycles);
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles) {
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  }
  const std::uint32_t padding = horizon - event_cycles;
  if (padding > MAX_DELAY_ADVANCE) {
    return std::unexpected(ExchangeError::schedule("plan horizon padding overflow"));
  }
  std::vector<std::uint32_t> program = std::move(words);
  if (padding > 0) {
    program.push_back(delay(padding - 1));
  }
  program.push_back(EXCHANGE_ROW_RETURN);
  return program;
}

void render_debug(std::string& out, const PlanProgramBuilder& builder) {
  DebugRecord(out, "PlanProgramBuilder")
      .field("words", builder.words)
      .field("event_cycles", builder.event_cycles);
}

}  // namespace vorn::exchange
