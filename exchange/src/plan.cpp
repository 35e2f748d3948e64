#include "vorn/exchange/plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "vorn/exchange/topology.hpp"
#include "vorn/support/events.hpp"
#include "vorn/support/result.hpp"

namespace vorn::exchange {
namespace {

// Largest value of the 7-bit PIC advance field.
constexpr std::uint32_t PIC_ADVANCE_FIELD_MAX = PIC_ADVANCE.max();
// Largest value of the 13-bit XPIC source field.
constexpr std::uint32_t XPIC_SOURCE_MAX = XPIC_SOURCE.max();
// Largest value of the 19-bit delay field.
constexpr std::int64_t DELAY_FIELD_MAX = DELAY_ADVANCE.max();
// Cycle at which the point-to-point timeline puts the send on the mux.
constexpr std::int64_t POINT_SEND_CYCLE = 111;
// Largest start or receive cycle of a multicast: the XPIC advance field.
constexpr std::int64_t MULTICAST_CYCLE_MAX = XPIC_ADVANCE.max();
// Largest send count: a longer transmission continues in a second word.
constexpr std::uint32_t SEND_WORDS_MAX = SEND_COUNT.max() + 1;

// Fills a row word by word; a row never outgrows its nine words because every
// caller writes a fixed, short sequence.
struct RowWriter {
  ExchangeRow row{};
  std::size_t size = 0;

  void push(std::uint32_t word) { row.at(size++) = word; }
};

// Entry, optional leading delay, the send and its continuation, optional
// trailing delay, return.
[[nodiscard]] ExchangeResult<ExchangeRow> sender_row(std::int64_t sender_delay, std::uint32_t count,
                                                     std::uint32_t send_direction,
                                                     std::uint32_t continuation_direction) {
  RowWriter writer;
  writer.push(EXCHANGE_ROW_ENTRY);
  if (sender_delay >= 0) {
    writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  }
  VORN_ASSIGN_OR_RETURN(const auto send,
                        encode_send(std::min(count, SEND_WORDS_MAX) - 1, send_direction, 0));
  writer.push(send);
  if (count > SEND_WORDS_MAX) {
    writer.push(send_off(count - SEND_WORDS_MAX - 1, continuation_direction, 0));
  }
  const std::int64_t trailing = 4 - sender_delay - std::int64_t{count};
  if (trailing >= 0) {
    writer.push(delay(static_cast<std::uint32_t>(trailing)));
  }
  writer.push(EXCHANGE_ROW_RETURN);
  return writer.row;
}

// A receiver's PIC delay advancing `a` + 1, with `pic_bits` ORed in. A receiver
// phase beyond the fabric's rows would wrap the 7-bit field to an earlier
// capture cycle, so the plan fails instead.
[[nodiscard]] ExchangeResult<std::uint32_t> receiver_pic(std::uint32_t a, std::uint32_t pic_bits) {
  if (a > PIC_ADVANCE_FIELD_MAX) {
    return std::unexpected(ExchangeError::schedule("receiver phase"));
  }
  return delay_pic(a, 0, 0) | pic_bits;
}

// The receiver's words after its first XPIC delay, for counts of two or more
// (and one, for point-to-point), then the return word. `pic_bits` is ORed into
// the PIC delay.
[[nodiscard]] ExchangeResult<void> push_receiver_tail(RowWriter& writer, std::uint32_t count,
                                                      std::uint32_t receiver_phase,
                                                      std::uint32_t pic_bits) {
  if (count <= 51) {
    VORN_ASSIGN_OR_RETURN(const auto pic, receiver_pic(51 - count + receiver_phase, pic_bits));
    writer.push(delay_xpic(count - 1, 0, XPIC_CONTINUATION_SOURCE));
    writer.push(pic);
    writer.push(delay(count + 4));
  } else {
    VORN_ASSIGN_OR_RETURN(const auto pic,
                          receiver_pic(receiver_phase + (count == 52 ? 50 : 51), pic_bits));
    writer.push(pic);
    writer.push(delay_xpic(count == 52 ? 0 : count - 53, 0, XPIC_CONTINUATION_SOURCE));
    writer.push(delay(56));
  }
  writer.push(EXCHANGE_ROW_RETURN);
  return {};
}

// Receivers on later rows of the fabric capture later: two cycles per row.
std::uint32_t receiver_phase_of(std::uint16_t physical) {
  return static_cast<std::uint32_t>(physical >> 6) * 2u;
}

// Position of a mirrored raw column on the fabric.
std::int64_t column_position(std::uint32_t raw) {
  return raw <= 7 ? raw : raw ^ 15u;
}

std::int64_t column_edge(std::uint32_t raw) {
  return raw <= 7 ? raw * 4u : (raw * 4u) ^ 0x3Cu;
}

}  // namespace

void render_debug(std::string& out, const Plan& plan) {
  DebugRecord(out, "Plan")
      .field("sender", std::vector<std::uint32_t>(plan.sender.begin(), plan.sender.end()))
      .field("receiver", std::vector<std::uint32_t>(plan.receiver.begin(), plan.receiver.end()));
}

void render_debug(std::string& out, const MulticastPlan& plan) {
  std::vector<std::vector<std::uint32_t>> receivers;
  receivers.reserve(plan.receivers.size());
  for (const auto& row : plan.receivers) {
    receivers.emplace_back(row.begin(), row.end());
  }
  DebugRecord(out, "MulticastPlan")
      .field("sender", std::vector<std::uint32_t>(plan.sender.begin(), plan.sender.end()))
      .field("receivers", receivers);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = (source >> 2) & 15u;
  const std::uint32_t destination_raw = (destination >> 2) & 15u;
  const std::int64_t source_mux = column_position(source_raw) + ((source_raw >> 3) ^ (source & 1u));
  const std::int64_t base = (column_position(destination_raw) - source_mux) * 6;
  const std::uint32_t destination_lane = destination & 3u;
  const std::uint32_t destination_half = destination_raw >> 3;
  std::int64_t result = 0;
  if (destination_lane <= 1) {
    result = base + (destination_half == destination_lane ? 1 : 5);
  } else {
    result = base + (destination_half == (destination & 1u) ? 2 : 4);
  }
  return static_cast<std::int32_t>(result);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = (source >> 2) & 15u;
  const std::uint32_t destination_raw = (destination >> 2) & 15u;
  const std::uint32_t source_low = (source >> 2) & 7u;
  const std::int64_t displacement = route_displacement(source, destination);
  const std::int64_t local = ((source >> 2) & 8u) | ((source >> 3) & 3u);
  const std::int64_t crossing =
      local - std::int64_t{destination_raw} + std::int64_t{(source_low >> 1) ^ 3u};
  const bool same_region = ((source ^ destination) & 0x20u) == 0;
  const std::int64_t turn =
      same_region ? std::int64_t{source_low} + 1 : 16 - std::int64_t{source_low};
  const std::int64_t group_delta =
      std::int64_t{(source >> 6) & 31u} - std::int64_t{(destination >> 6) & 31u};
  const std::int64_t result = crossing + column_edge(source_raw) + turn -
                              column_edge(destination_raw) + 2 * group_delta +
                              std::llabs(displacement) - 34;
  return static_cast<std::int32_t>(result);
}

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  VORN_TRY(validate_count(count));
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  VORN_ASSIGN_OR_RETURN(const auto sender, physical(sender_logical));
  VORN_ASSIGN_OR_RETURN(const auto receiver, physical(receiver_logical));

  const std::uint32_t dir = direction(sender, receiver);
  const std::int64_t mux_time = time_to_mux(sender, receiver);
  const std::int64_t sender_delay = POINT_SEND_CYCLE - mux_time;
  if (sender_delay < -1 || sender_delay > DELAY_FIELD_MAX) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }

  Plan plan;
  VORN_ASSIGN_OR_RETURN(const auto sender_words, sender_row(sender_delay, count, dir, dir));
  plan.sender = sender_words;

  RowWriter writer;
  writer.push(1);  // patch index: the first XPIC delay of the executable row
  writer.push(EXCHANGE_ROW_ENTRY);
  writer.push(delay_xpic(112, 0, 0));
  VORN_TRY(push_receiver_tail(writer, count, receiver_phase_of(receiver), 0));
  plan.receiver = writer.row;

  emit_event(EventLevel::Debug, "vorn_exchange", "assembled point-to-point exchange", [&] {
    return EventFields{{"sender_logical", std::uint64_t{sender_logical}},
                       {"receiver_logical", std::uint64_t{receiver_logical}},
                       {"count", std::uint64_t{count}}};
  });
  return plan;
}

ExchangeResult<MulticastPlan> Topology::multicast(
    std::uint16_t sender_logical, const std::vector<std::uint16_t>& receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  VORN_TRY(validate_count(count));
  VORN_ASSIGN_OR_RETURN(const std::uint16_t source_physical, physical(sender_logical));

  // Sorted copy with the sender: a repeat, or the sender among the receivers,
  // shows up as two equal neighbours.
  if (receiver_logical.empty()) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  // Receivers already in strictly increasing order (as the lowering passes
  // them) are checked in place; any other list is checked on a sorted copy.
  if (std::ranges::adjacent_find(receiver_logical, std::greater_equal<>()) ==
      receiver_logical.end()) {
    if (std::ranges::binary_search(receiver_logical, sender_logical) ||
        std::max(receiver_logical.back(), sender_logical) >= tile_count()) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  } else {
    std::vector<std::uint16_t> tiles(receiver_logical);
    tiles.push_back(sender_logical);
    std::sort(tiles.begin(), tiles.end());
    if (std::adjacent_find(tiles.begin(), tiles.end()) != tiles.end() ||
        tiles.back() >= tile_count()) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  }
  // Each receiver's first XPIC names the sender directly; an identifier wider
  // than its field would make the receivers listen to another tile.
  if (source_physical > XPIC_SOURCE_MAX) {
    return std::unexpected(ExchangeError::schedule("multicast source tile"));
  }

  std::vector<std::uint16_t> receivers_physical;
  std::vector<std::int64_t> mux_times;
  receivers_physical.reserve(receiver_logical.size());
  mux_times.reserve(receiver_logical.size());
  for (std::uint16_t r : receiver_logical) {
    const std::uint16_t p = logical_to_physical[r];
    receivers_physical.push_back(p);
    mux_times.push_back(time_to_mux(source_physical, p));
  }
  const std::int64_t minimum_mux = *std::min_element(mux_times.begin(), mux_times.end());
  const std::int64_t start_cycle = std::max<std::int64_t>(-minimum_mux, 0) + schedule_offset;
  if (start_cycle > MULTICAST_CYCLE_MAX) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }

  const std::uint32_t send_direction =
      receivers_physical.size() == 1 ? direction(source_physical, receivers_physical[0]) : 3u;
  MulticastPlan plan;
  VORN_ASSIGN_OR_RETURN(const auto sender_words,
                        sender_row(start_cycle - 1, count, send_direction, 3));
  plan.sender = sender_words;

  plan.receivers.reserve(receivers_physical.size());
  for (std::size_t i = 0; i < receivers_physical.size(); ++i) {
    const std::int64_t receive_cycle = start_cycle + mux_times[i];
    if (receive_cycle < 0 || receive_cycle > MULTICAST_CYCLE_MAX) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    const std::uint32_t receiver_phase = receiver_phase_of(receivers_physical[i]);
    RowWriter writer;
    writer.push(EXCHANGE_ROW_ENTRY);
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    if (count == 1) {
      // A single word needs no follow-on XPIC delay.
      VORN_ASSIGN_OR_RETURN(const auto pic, receiver_pic(receiver_phase + 51, PIC_RECEIVE_BITS));
      writer.push(pic);
      writer.push(delay(5));
      writer.push(EXCHANGE_ROW_RETURN);
    } else {
      VORN_TRY(push_receiver_tail(writer, count, receiver_phase, PIC_RECEIVE_BITS));
    }
    plan.receivers.push_back(writer.row);
  }

  emit_event(EventLevel::Debug, "vorn_exchange", "assembled multicast exchange", [&] {
    return EventFields{{"sender_logical", std::uint64_t{sender_logical}},
                       {"receiver_logical", std::vector<std::uint64_t>(receiver_logical.begin(),
                                                                       receiver_logical.end())},
                       {"count", std::uint64_t{count}},
                       {"schedule_offset", std::uint64_t{schedule_offset}}};
  });
  return plan;
}

ExchangeResult<ExchangeRow> finalize_point_receiver(const ExchangeRow& row,
                                                    std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  // The index must name an XPIC delay of the executable row (words 1 to 8 of
  // the field); anything else would overwrite the entry word or plant a word
  // after the return.
  if (patch_index >= 8 || source_physical > XPIC_SOURCE_MAX ||
      instruction_class(row[patch_index + 1]) != InstructionClass::Xpic) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  ExchangeRow result{};
  std::copy(row.begin() + 1, row.end(), result.begin());
  result[patch_index] = XPIC_SOURCE.replace(result[patch_index], source_physical);
  return result;
}

ExchangeResult<void> patch_sender_address(ExchangeRow& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / EXCHANGE_WORD_BYTES;
  auto send = std::find_if(row.begin(), row.end(), [](std::uint32_t w) {
    return instruction_class(w) == InstructionClass::Send;
  });
  if (byte_address % EXCHANGE_WORD_BYTES != 0 || word_address > SEND_ADDRESS.max() ||
      send == row.end()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  *send = SEND_ADDRESS.replace(*send, word_address);
  return {};
}

ExchangeResult<void> patch_receiver_address(ExchangeRow& row, std::uint32_t byte_address) {
  auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t w) {
    return instruction_class(w) == InstructionClass::Pic;
  });
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address >= RECEIVE_WINDOW_LIMIT ||
      byte_address % EXCHANGE_WORD_BYTES != 0 || pic == row.end()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  *pic = PIC_WINDOW_WORD.replace(*pic | PIC_RECEIVE_BITS, receive_window_word(byte_address));
  return {};
}

}  // namespace vorn::exchange
