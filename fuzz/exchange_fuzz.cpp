// The exchange encoder from arbitrary arguments: topologies over arbitrary
// tables, point-to-point and multicast plans between any tiles with any word
// counts and offsets, the patches, plan offsets and program builders on the
// rows those plans give or on arbitrary words, and the checked instruction
// operations. Every call must give a value or an error value, never a crash;
// a failed call must leave its row, word or builder exactly as it was; the
// same call twice must give the same answer; and a finished program must end
// at its horizon.
#include <array>
#include <cstdint>
#include <vector>

#include <vorn/exchange/instruction.hpp>
#include <vorn/exchange/plan.hpp>
#include <vorn/exchange/program.hpp>
#include <vorn/exchange/topology.hpp>

#include "fuzz_input.hpp"

namespace {

namespace ex = vorn::exchange;
using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

// Logical tiles mostly on the board, sometimes just past it or anywhere.
std::uint16_t logical(FuzzInput& in, std::size_t tiles) {
  // One read in eight (case 0) takes any 16-bit value, one in eight takes `tiles` or `tiles + 1`,
  // just past the board, and the other six in eight stay in [0, tiles); with zero tiles, `below`
  // gives 0.
  switch (in.u8() & 7) {
    case 0:
      return in.u16();
    case 1:
      return static_cast<std::uint16_t>(tiles + in.below(2));
    default:
      return static_cast<std::uint16_t>(in.below(static_cast<std::uint32_t>(tiles)));
  }
}

// Fills each word of the row with a full 32-bit read, so a row can hold values no plan would
// produce.
ex::ExchangeRow arbitrary_row(FuzzInput& in) {
  ex::ExchangeRow row{};
  for (auto& word : row)
    word = in.u32();
  return row;
}

// A row from a plan, or arbitrary words now and then.
ex::ExchangeRow some_row(FuzzInput& in, const std::vector<ex::ExchangeRow>& rows) {
  // When no plan row exists yet, `rows.empty()` short-circuits, so this case consumes no byte and
  // always gives arbitrary words.
  if (rows.empty() || (in.u8() & 7) == 0)
    return arbitrary_row(in);
  // Returns a copy, so a later patch never alters the stored row it came from.
  return rows[in.below(static_cast<std::uint32_t>(rows.size()))];
}

// Runs `change` on a copy of `row`; the row must be unchanged on failure.
template <class Change>
void strong(ex::ExchangeRow& row, Change change, const char* what) {
  // The snapshot is what a failed change is compared against; a successful change stays in `row`
  // for the caller to keep.
  const ex::ExchangeRow before = row;
  auto result = change(row);
  require(result.has_value() || row == before, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Being static, the k720 topology is built once per process and then copied for each input
  // below.
  static const ex::Topology k720 = ex::Topology::k720();
  FuzzInput in(data, size);

  ex::Topology topology = k720;
  // One input in four swaps in a custom topology from a table of 0 to 39 ids, each either any
  // 16-bit value (one in four) or the k720 physical id of a logical tile below 1472.
  if ((in.u8() & 3) == 0) {
    std::vector<std::uint16_t> table(in.below(40));
    for (auto& id : table)
      id = (in.u8() & 3) == 0
               ? in.u16()
               : ex::k720_logical_to_physical(static_cast<std::uint16_t>(in.below(1472)));
    auto created = ex::Topology::create(table);
    if (!created)
      return 0;
    // An accepted topology must keep its table exactly as given.
    require(created->logical_to_physical == table, "a topology changed its table");
    topology = std::move(*created);
  }
  const std::size_t tiles = topology.tile_count();

  std::vector<ex::ExchangeRow> rows;
  ex::PlanProgramBuilder builder;
  // At most 24 steps. The loop stops once the input is spent, because every later read would give
  // 0 and only repeat case 0 on zeros.
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    // The 9 choices are cases 0 to 7 plus the default, which tests the single-instruction
    // encoders.
    switch (in.below(9)) {
      case 0: {
        const std::uint16_t sender = logical(in, tiles);
        const std::uint16_t receiver = logical(in, tiles);
        const std::uint32_t count = in.small_or_any(600);
        auto plan = topology.point_to_point(sender, receiver, count);
        auto again = topology.point_to_point(sender, receiver, count);
        require(plan == again, "point_to_point differs between two calls");
        if (plan) {
          rows.push_back(plan->sender);
          rows.push_back(plan->receiver);
          // Finalizing the receiver row needs the sender's physical id, so a plan whose sender has
          // no physical tile is a finding.
          auto source = topology.physical(sender);
          require(source.has_value(), "a plan from a tile the topology does not have");
          if (auto finished = ex::finalize_point_receiver(plan->receiver, *source))
            rows.push_back(*finished);
        }
        break;
      }
      case 1: {
        const std::uint16_t sender = logical(in, tiles);
        std::vector<std::uint16_t> receivers(in.below(6));
        for (auto& r : receivers)
          r = logical(in, tiles);
        const std::uint32_t count = in.small_or_any(600);
        const std::uint32_t offset = in.small_or_any(64);
        auto plan = topology.multicast(sender, receivers, count, offset);
        require(plan == topology.multicast(sender, receivers, count, offset),
                "multicast differs between two calls");
        if (plan) {
          require(plan->receivers.size() == receivers.size(),
                  "a multicast plan with a row count other than its receivers");
          rows.push_back(plan->sender);
          rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
        }
        break;
      }
      case 2: {
        ex::ExchangeRow row = some_row(in, rows);
        const std::uint16_t source = in.u16();
        (void)ex::finalize_point_receiver(row, source);
        break;
      }
      case 3: {
        ex::ExchangeRow row = some_row(in, rows);
        // Half the time a 4-byte-aligned address in [0x50000, 0x57FFC], otherwise any 32-bit
        // value.
        const std::uint32_t address = in.flag() ? 0x50000 + 4 * in.below(0x2000) : in.u32();
        strong(
            row, [&](ex::ExchangeRow& r) { return ex::patch_sender_address(r, address); },
            "a failed sender patch changed its row");
        // The row is kept whether or not the patch succeeded, so later steps can patch rows that
        // were already patched.
        rows.push_back(row);
        break;
      }
      case 4: {
        ex::ExchangeRow row = some_row(in, rows);
        const std::uint32_t address = in.flag() ? 0x50000 + 4 * in.below(0x2000) : in.u32();
        strong(
            row, [&](ex::ExchangeRow& r) { return ex::patch_receiver_address(r, address); },
            "a failed receiver patch changed its row");
        rows.push_back(row);
        break;
      }
      case 5: {
        ex::ExchangeRow row = some_row(in, rows);
        const std::uint32_t cycles = in.small_or_any(5000);
        strong(
            row, [&](ex::ExchangeRow& r) { return ex::offset_plan(r, cycles); },
            "a failed plan offset changed its row");
        (void)ex::plan_event_cycles(row);
        rows.push_back(row);
        break;
      }
      case 6: {
        const ex::ExchangeRow row = some_row(in, rows);
        // This snapshot lets the check below demand that a failed append leaves the builder
        // exactly as it was.
        const ex::PlanProgramBuilder before = builder;
        auto appended = builder.append_scheduled_row(row);
        require(appended.has_value() || builder == before,
                "a failed row append changed its builder");
        break;
      }
      case 7: {
        // Half the time the horizon is 0 to 4095 cycles past the builder's current event count,
        // otherwise any value.
        const std::uint32_t horizon = in.flag() ? builder.event_cycles + in.below(4096) : in.u32();
        // `finish` consumes its builder, so it runs on a copy and `builder` keeps growing across
        // steps.
        ex::PlanProgramBuilder copy = builder;
        auto words = std::move(copy).finish(horizon);
        if (words) {
          auto cycles = ex::plan_event_cycles(*words);
          require(cycles.has_value() && *cycles == horizon,
                  "a finished program does not end at its horizon");
        }
        break;
      }
      default: {
        const std::uint32_t n = in.small_or_any(70);
        const std::uint32_t dir = in.small_or_any(9);
        const std::uint32_t op = in.small_or_any(0x40010);
        auto word = ex::encode_send(n, dir, op);
        // Acceptance must match the field limits exactly. The small bounds 70, 9 and 0x40010 each
        // sit just past their limit, so rejected values come up often.
        require(word.has_value() == (n < 64 && dir <= 7 && op < 0x40000),
                "encode_send accepts other operands than its fields hold");
        // The rewrite target is either the word just encoded or any 32-bit value. `flag()` is read
        // either way, so the byte stream stays aligned.
        std::uint32_t target = in.flag() && word ? *word : in.u32();
        const std::uint32_t before = target;
        // Only failure is checked: a refused advance must leave the word unchanged.
        if (!ex::set_instruction_advance(target, in.small_or_any(1 << 12)))
          require(target == before, "a failed advance rewrite changed its word");
        break;
      }
    }
  }
  return 0;
}
