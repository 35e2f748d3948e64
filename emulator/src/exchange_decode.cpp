/*
 * Decodes one exchange epoch's per-tile programs into transmissions, and run_exchange_epoch then
 * copies their bytes between tile memories. parse_program walks each program once while counting
 * cycles, and records send roles, receive roles and the cycle at which the tile leaves.
 * decode_exchange_epoch then pairs each receive with the send its timing implies, and checks word
 * count, direction and receive address. It also requires every send to reach a receiver and every
 * tile with a role to leave at the epoch's common end. The result is sorted by send cycle, then by
 * source tile, and run_exchange_epoch applies the copies in that order.
 */
#include "vorn/emulator/exchange_decode.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "vorn/exchange/instruction_set.hpp"
#include "vorn/exchange/plan.hpp"
#include "vorn/memory/policy.hpp"

namespace vorn::emulator {
namespace {

using exchange::InstructionClass;

// Cycles a receive role lasts beyond its XPIC, besides two per fabric row and
// one per word captured.
constexpr std::int64_t RECEIVE_ROLE_OVERHEAD = 57;

// One send word, with an optional continuation that follows it. cycle is the count before the send
// word, and words is set from the cycles the word advances, so time spent and words sent are the
// same number.
struct SendRole {
  std::uint16_t tile = 0;
  std::size_t word_index = 0;
  std::uint64_t cycle = 0;
  std::uint64_t end = 0;  // cycle at which its last word is sent
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint32_t direction = 0;
  std::optional<std::uint32_t> continuation_direction;
};

// A receive role that its delay has closed. It holds the physical source named by its opening
// XPIC, and pic is the PIC word whose bits give the receive address.
struct ReceiveRole {
  std::uint16_t tile = 0;
  std::size_t word_index = 0;
  std::uint32_t source_physical = 0;
  std::uint64_t select_end = 0;  // cycle at which the role's first XPIC ends
  std::uint64_t end = 0;         // cycle at which its closing delay ends
  std::uint32_t pic = 0;
};

struct EpochContext {
  std::size_t phase = 0;
  std::size_t epoch = 0;

  // Wraps `what` in an exchange error prefixed with the tile, phase and epoch, so every decode
  // failure says where it happened.
  std::unexpected<EmulationError> fail(std::uint16_t tile, std::string_view what) const {
    return std::unexpected(EmulationError::exchange(
        fmt::format("tile {} phase {} epoch {} exchange: {}", tile, phase, epoch, what)));
  }
};

// The program of a tile without a role: the idle row, as lowered.
bool is_idle_row(std::span<const std::uint32_t> words) {
  return std::equal(words.begin(), words.end(), exchange::IDLE_EXCHANGE_ROW.begin(),
                    exchange::IDLE_EXCHANGE_ROW.end());
}

// The bits a word's class always leaves 0, and the class's name.
struct ReservedBits {
  std::uint32_t mask = 0;
  std::string_view kind;
};

// Delay, Send and Other words get a zero mask, so check_reserved_bits never fails for them.
ReservedBits reserved_bits(std::uint32_t word) {
  switch (exchange::instruction_class(word)) {
    case InstructionClass::Pic:
      return {exchange::PIC_RESERVED_BITS, "PIC delay"};
    case InstructionClass::Xpic:
      return {exchange::XPIC_RESERVED_BITS, "XPIC delay"};
    case InstructionClass::SendOff:
      return {exchange::SEND_OFF_RESERVED_BITS, "send continuation"};
    case InstructionClass::Delay:
    case InstructionClass::Send:
    case InstructionClass::Other:
      break;
  }
  return {};
}

// Fails for word `index` of the program when it sets a bit its class always
// leaves 0.
[[nodiscard]] EmulationResult<void> check_reserved_bits(const EpochContext& context,
                                                        std::uint16_t tile, std::size_t index,
                                                        std::uint32_t word) {
  const ReservedBits reserved = reserved_bits(word);
  if ((word & reserved.mask) != 0) {
    return context.fail(tile, fmt::format("word {} (0x{:08x}) sets bits 0x{:08x}, which a {} "
                                          "always leaves 0",
                                          index, word, word & reserved.mask, reserved.kind));
  }
  return {};
}

// The receive role being walked, if `open`.
struct OpenRole {
  bool open = false;
  std::size_t word_index = 0;
  std::uint32_t source_physical = 0;
  std::uint64_t select_end = 0;
  bool has_pic = false;
  std::uint32_t pic = 0;
  // Only one XPIC continuation is accepted per role; a second one fails.
  bool continuation_seen = false;
};

// Walks one program, collecting its roles; returns the cycle at which the tile
// leaves the exchange (its return word), or nothing for the idle row.
[[nodiscard]] EmulationResult<std::optional<std::uint64_t>> parse_program(
    const EpochContext& context, const TileExchangeProgram& program, std::vector<SendRole>& sends,
    std::vector<ReceiveRole>& receives) {
  const auto& words = program.words;
  const std::uint16_t tile = program.tile;
  // The whole idle row is compared before any other check, so a tile without a role adds no roles
  // and no leave cycle.
  if (is_idle_row(words)) {
    return std::nullopt;
  }
  if (words.empty()) {
    return context.fail(tile, "program is empty");
  }
  if (words[0] != exchange::EXCHANGE_ROW_ENTRY) {
    return context.fail(tile,
                        fmt::format("program starts with 0x{:08x}, not the entry word", words[0]));
  }
  // cycle counts from 0 after the entry word. Each word adds its instruction_advance, so start and
  // cycle bracket the current word.
  std::uint64_t cycle = 0;
  OpenRole role;
  std::size_t i = 1;
  for (;; ++i) {
    if (i == words.size()) {
      return context.fail(tile, "program has no return word");
    }
    const std::uint32_t word = words[i];
    if (word == exchange::EXCHANGE_ROW_RETURN) {
      break;
    }
    VORN_TRY(check_reserved_bits(context, tile, i, word));
    // For example, a send word that advances 4 from cycle 10 gives start 10 and cycle 14, so the
    // role spans cycles 10 to 14 and carries 4 words.
    const std::uint64_t start = cycle;
    cycle += exchange::instruction_advance(word);
    switch (exchange::instruction_class(word)) {
      case InstructionClass::Send: {
        // Sending is refused between a role's opening XPIC and its closing delay.
        if (role.open) {
          return context.fail(tile,
                              fmt::format("word {} sends inside the receive role from word {}", i,
                                          role.word_index));
        }
        SendRole send{tile,
                      i,
                      start,
                      cycle,
                      exchange::send_source_address(word),
                      exchange::instruction_advance(word),
                      exchange::SEND_DIRECTION.decode(word),
                      std::nullopt};
        if (send.direction == 0 || send.direction > exchange::DIRECTION_BOTH) {
          return context.fail(
              tile, fmt::format("word {} sends in direction {}, not 1, 2 or 3", i, send.direction));
        }
        // A SendOff directly after the send is consumed here as its continuation, since ++i skips
        // it in the walk. It must have operand 0 and direction 1 to 3, and it lengthens both the
        // word count and the end cycle.
        if (i + 1 < words.size() &&
            exchange::instruction_class(words[i + 1]) == InstructionClass::SendOff) {
          const std::uint32_t next = words[++i];
          VORN_TRY(check_reserved_bits(context, tile, i, next));
          const std::uint32_t operand = exchange::SEND_OFF_OPERAND.decode(next);
          if (operand != 0) {
            return context.fail(
                tile, fmt::format("word {} continues a send with operand {}, which the emulator "
                                  "does not model",
                                  i, operand));
          }
          send.continuation_direction = exchange::SEND_OFF_DIRECTION.decode(next);
          if (*send.continuation_direction == 0 ||
              *send.continuation_direction > exchange::DIRECTION_BOTH) {
            return context.fail(tile, fmt::format("word {} sends in direction {}, not 1, 2 or 3", i,
                                                  *send.continuation_direction));
          }
          send.words += exchange::instruction_advance(next);
          cycle += exchange::instruction_advance(next);
          send.end = cycle;
        }
        sends.push_back(send);
        break;
      }
      // A SendOff reached here had no send directly before it, because continuations are consumed
      // with their send.
      case InstructionClass::SendOff:
        return context.fail(tile,
                            fmt::format("word {} continues a send that does not precede it", i));
      case InstructionClass::Xpic: {
        const std::uint32_t source = exchange::XPIC_SOURCE.decode(word);
        // Any source other than the continuation source opens a new role. Opening one while a role
        // is still open means the earlier role never got its closing delay.
        if (source != exchange::XPIC_CONTINUATION_SOURCE) {
          if (role.open) {
            return context.fail(tile, fmt::format("receive role from word {} ends without its "
                                                  "closing delay",
                                                  role.word_index));
          }
          // select_end is the cycle just after this XPIC. Matching derives the sender's cycle from
          // it.
          role = OpenRole{true, i, source, cycle, false, 0, false};
        } else if (!role.open) {
          return context.fail(tile, fmt::format("word {} is an XPIC continuation outside a "
                                                "receive role",
                                                i));
        } else if (role.continuation_seen) {
          return context.fail(tile, fmt::format("receive role from word {} has two XPIC "
                                                "continuations",
                                                role.word_index));
        } else {
          role.continuation_seen = true;
        }
        break;
      }
      case InstructionClass::Pic:
        if (!role.open) {
          return context.fail(tile,
                              fmt::format("word {} is a PIC delay outside a receive role", i));
        }
        if (role.has_pic) {
          return context.fail(
              tile, fmt::format("receive role from word {} has two PIC delays", role.word_index));
        }
        role.pic = word;
        role.has_pic = true;
        break;
      // A delay closes an open role and fixes its end at the cycle after the delay. Outside a role
      // it only advances time.
      case InstructionClass::Delay:
        if (role.open) {
          if (!role.has_pic) {
            return context.fail(
                tile, fmt::format("receive role from word {} has no PIC delay", role.word_index));
          }
          receives.push_back(ReceiveRole{tile, role.word_index, role.source_physical,
                                         role.select_end, cycle, role.pic});
          role = OpenRole{};
        }
        break;
      case InstructionClass::Other:
        return context.fail(
            tile, fmt::format("word {} (0x{:08x}) is not an exchange instruction", i, word));
    }
  }
  if (role.open) {
    return context.fail(
        tile,
        fmt::format("receive role from word {} ends without its closing delay", role.word_index));
  }
  // The leave cycle excludes the return word itself. Words after the return may only be zero.
  const std::uint64_t leaves = cycle;
  for (++i; i < words.size(); ++i) {
    if (words[i] != 0) {
      return context.fail(tile,
                          fmt::format("word {} (0x{:08x}) follows the return word", i, words[i]));
    }
  }
  return leaves;
}

// Packs the cycle above the 16-bit tile, so each (tile, cycle) pair gives a distinct key while the
// cycle stays below 2^48. For example, tile 3 at cycle 10 gives 0xA0003.
std::uint64_t send_key(std::uint16_t tile, std::uint64_t cycle) {
  return (cycle << 16) | tile;
}

// A send in both directions reaches either route. Otherwise the direction must equal the route
// exactly.
bool reaches(std::uint32_t sent, std::uint32_t route) {
  return sent == exchange::DIRECTION_BOTH || sent == route;
}

// Every tile with a role leaves the exchange together, when the epoch's last
// role ends; a closing delay that ends anywhere else desynchronises the tiles.
[[nodiscard]] EmulationResult<void> check_common_end(
    const EpochContext& context, std::span<const SendRole> sends,
    std::span<const ReceiveRole> receives,
    std::span<const std::pair<std::uint16_t, std::uint64_t>> leaves) {
  // The common end is the latest end among all send and receive roles. Every tile in `leaves` must
  // leave exactly then, whether early or late.
  std::uint64_t common_end = 0;
  for (const auto& send : sends) {
    common_end = std::max(common_end, send.end);
  }
  for (const auto& receive : receives) {
    common_end = std::max(common_end, receive.end);
  }
  for (const auto& [tile, left] : leaves) {
    if (left != common_end) {
      return context.fail(tile,
                          fmt::format("program leaves the exchange at cycle {}, {} the "
                                      "epoch's common end at cycle {}",
                                      left, left > common_end ? "after" : "before", common_end));
    }
  }
  return {};
}

}  // namespace

void render_debug(std::string& out, const TileExchangeProgram& program) {
  DebugRecord(out, "TileExchangeProgram").field("tile", program.tile).field("words", program.words);
}

void render_debug(std::string& out, const DecodedReception& reception) {
  DebugRecord(out, "DecodedReception")
      .field("tile", reception.tile)
      .field("address", reception.address);
}

void render_debug(std::string& out, const DecodedTransmission& transmission) {
  DebugRecord(out, "DecodedTransmission")
      .field("source_tile", transmission.source_tile)
      .field("send_cycle", transmission.send_cycle)
      .field("source_address", transmission.source_address)
      .field("words", transmission.words)
      .field("receptions", transmission.receptions);
}

EmulationResult<std::vector<DecodedTransmission>> decode_exchange_epoch(
    std::size_t phase, std::size_t epoch, std::span<const TileExchangeProgram> programs,
    const exchange::Topology& topology) {
  const EpochContext context{phase, epoch};
  std::vector<SendRole> sends;
  std::vector<ReceiveRole> receives;
  // Per tile with a role, in program order: the cycle it leaves the exchange.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> leaves;
  for (const auto& program : programs) {
    // Tiles are bounds-checked before parsing, so the topology lookups below stay in range. This
    // is reported as a program error rather than an exchange error.
    if (program.tile >= topology.tile_count()) {
      return std::unexpected(EmulationError::program(
          fmt::format("tile {} phase {} epoch {}: the topology has {} tiles", program.tile, phase,
                      epoch, topology.tile_count())));
    }
    VORN_ASSIGN_OR_RETURN(const auto left, parse_program(context, program, sends, receives));
    if (left) {
      leaves.emplace_back(program.tile, *left);
    }
  }

  // Physical identifier to logical tile, for the sources receive roles name.
  std::unordered_map<std::uint32_t, std::uint16_t> logical_of;
  logical_of.reserve(topology.tile_count());
  for (std::size_t logical = 0; logical < topology.tile_count(); ++logical) {
    // emplace keeps the first logical tile for a repeated physical identifier.
    logical_of.emplace(topology.logical_to_physical[logical], static_cast<std::uint16_t>(logical));
  }
  std::unordered_map<std::uint64_t, std::size_t> send_at;
  send_at.reserve(sends.size());
  // Indexes sends by source tile and start cycle, so each receive finds its send with one lookup.
  for (std::size_t s = 0; s < sends.size(); ++s) {
    send_at.emplace(send_key(sends[s].tile, sends[s].cycle), s);
  }

  std::vector<std::vector<DecodedReception>> receptions(sends.size());
  for (const auto& receive : receives) {
    const auto source = logical_of.find(receive.source_physical);
    if (source == logical_of.end()) {
      return context.fail(receive.tile,
                          fmt::format("receive role from word {} names physical tile {}, which "
                                      "the topology does not have",
                                      receive.word_index, receive.source_physical));
    }
    const std::uint16_t source_tile = source->second;
    if (source_tile == receive.tile) {
      return context.fail(receive.tile, fmt::format("receive role from word {} names its own tile",
                                                    receive.word_index));
    }
    const std::uint32_t own_physical = topology.logical_to_physical[receive.tile];
    // The implied send cycle is one before the XPIC ends, less the mux time from source to
    // receiver. For example, select_end 40 with a mux time of 12 gives 27. A negative result
    // cannot match any send.
    const std::int64_t send_cycle = static_cast<std::int64_t>(receive.select_end) - 1 -
                                    exchange::time_to_mux(receive.source_physical, own_physical);
    const auto match =
        send_cycle < 0
            ? send_at.end()
            : send_at.find(send_key(source_tile, static_cast<std::uint64_t>(send_cycle)));
    if (match == send_at.end()) {
      return context.fail(receive.tile,
                          fmt::format("receive role from word {} expects tile {} to send at cycle "
                                      "{}, and it does not",
                                      receive.word_index, source_tile, send_cycle));
    }
    const SendRole& send = sends[match->second];
    // Words captured are the role's length past its XPIC, minus the fixed overhead and two cycles
    // per row. For example, own_physical 130 gives row 2, so a role 65 cycles long captures 65 -
    // 57 - 4 = 4 words. That count must equal the send's word count.
    const std::int64_t captured = static_cast<std::int64_t>(receive.end - receive.select_end) -
                                  RECEIVE_ROLE_OVERHEAD -
                                  static_cast<std::int64_t>(own_physical >> 6) * 2;
    if (captured != send.words) {
      return context.fail(receive.tile,
                          fmt::format("receive role from word {} captures {} words but tile {} "
                                      "sends {}",
                                      receive.word_index, captured, source_tile, send.words));
    }
    // The send and any continuation must both travel in the route direction from source to
    // receiver.
    const std::uint32_t route = exchange::direction(receive.source_physical, own_physical);
    if (!reaches(send.direction, route) ||
        (send.continuation_direction && !reaches(*send.continuation_direction, route))) {
      return context.fail(receive.tile,
                          fmt::format("receive role from word {} listens to tile {}, whose send "
                                      "at word {} does not travel in direction {}",
                                      receive.word_index, source_tile, send.word_index, route));
    }
    // Every PIC_RECEIVE_BITS bit must be set before pic_receive_address is read.
    if ((receive.pic & exchange::PIC_RECEIVE_BITS) != exchange::PIC_RECEIVE_BITS) {
      return context.fail(receive.tile,
                          fmt::format("receive role from word {} has a PIC delay (0x{:08x}) "
                                      "without a receive address",
                                      receive.word_index, receive.pic));
    }
    // Receptions are grouped by the index of the matched send, so several receivers can share one
    // transmission.
    receptions[match->second].push_back(
        DecodedReception{receive.tile, exchange::pic_receive_address(receive.pic)});
  }

  std::vector<DecodedTransmission> transmissions;
  transmissions.reserve(sends.size());
  for (std::size_t s = 0; s < sends.size(); ++s) {
    const SendRole& send = sends[s];
    // Every send must reach at least one receiver; an unmatched send fails the epoch.
    if (receptions[s].empty()) {
      return context.fail(send.tile, fmt::format("send at word {} (cycle {}) reaches no receiver",
                                                 send.word_index, send.cycle));
    }
    // Receivers are sorted by tile, so the output does not depend on program order.
    std::sort(receptions[s].begin(), receptions[s].end(),
              [](const DecodedReception& a, const DecodedReception& b) { return a.tile < b.tile; });
    transmissions.push_back(DecodedTransmission{send.tile, send.cycle, send.address, send.words,
                                                std::move(receptions[s])});
  }
  // The common end is checked only after pairing succeeds, so pairing failures are reported first.
  VORN_TRY(check_common_end(context, sends, receives, leaves));
  // Transmissions are ordered by send cycle, then source tile, which also fixes the order
  // run_exchange_epoch writes them in.
  std::sort(transmissions.begin(), transmissions.end(),
            [](const DecodedTransmission& a, const DecodedTransmission& b) {
              if (a.send_cycle != b.send_cycle) {
                return a.send_cycle < b.send_cycle;
              }
              return a.source_tile < b.source_tile;
            });
  return transmissions;
}

EmulationResult<std::vector<DecodedTransmission>> run_exchange_epoch(
    Machine& machine, std::size_t phase, std::size_t epoch,
    std::span<const TileExchangeProgram> programs, const exchange::Topology& topology) {
  // Programs are checked against the machine's tile count up front, because machine.tiles is
  // indexed directly below.
  for (const auto& program : programs) {
    if (program.tile >= machine.tiles.size()) {
      return std::unexpected(
          EmulationError::program(fmt::format("tile {} phase {} epoch {}: the machine has {} tiles",
                                              program.tile, phase, epoch, machine.tiles.size())));
    }
  }
  VORN_ASSIGN_OR_RETURN(auto transmissions,
                        decode_exchange_epoch(phase, epoch, programs, topology));
  // Failures while copying are memory errors, unlike the exchange errors raised while decoding.
  const auto fail = [&](std::uint16_t tile, std::string what) {
    return std::unexpected(EmulationError::memory(
        fmt::format("tile {} phase {} epoch {} exchange: {}", tile, phase, epoch, what)));
  };
  std::vector<std::uint8_t> bytes;
  for (const auto& transmission : transmissions) {
    // The buffer is reused across transmissions and resized to 4 bytes per word each time.
    bytes.resize(std::size_t{transmission.words} * 4);
    // The read fails when the source range runs past tile SRAM.
    if (!machine.tiles[transmission.source_tile].read(transmission.source_address, bytes)) {
      return fail(transmission.source_tile,
                  fmt::format("{}-byte send from 0x{:x} leaves the 0x{:x}-byte tile SRAM",
                              bytes.size(), transmission.source_address, TILE_SRAM_BYTES));
    }
    for (const auto& reception : transmission.receptions) {
      // Only the end of the receive range is checked against the window limit here.
      if (reception.address + bytes.size() > VORN21_EXCHANGE_WINDOW_LIMIT) {
        return fail(reception.tile,
                    fmt::format("{}-byte receive at 0x{:x} leaves the exchange window "
                                "[0x{:x}, 0x{:x})",
                                bytes.size(), reception.address, VORN21_EXCHANGE_WINDOW_BASE,
                                VORN21_EXCHANGE_WINDOW_LIMIT));
      }
      // A write error is passed on unchanged. Writes already made in this epoch stay applied, and
      // where ranges overlap, a later transmission overwrites an earlier one's bytes.
      if (auto written = machine.tiles[reception.tile].write(reception.address, bytes); !written) {
        return std::unexpected(std::move(written).error());
      }
    }
  }
  return transmissions;
}

}  // namespace vorn::emulator
