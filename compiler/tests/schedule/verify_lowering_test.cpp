// The verifier against the lowering: every schedule it accepts with its k720
// defaults must lower on the k720, so it reports everything the lowering
// refuses for reasons of the schedule itself.
#include "vorn/schedule/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "verify_fixtures.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/lowering/tile_programs.hpp"

namespace vorn {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using verify_fixtures::command;
using verify_fixtures::home;
using verify_fixtures::sound;
using verify_fixtures::staging;

const exchange::Topology& k720() {
  static const exchange::Topology topology = exchange::Topology::k720();
  return topology;
}

std::string lowering_error(const Schedule& s) {
  const auto lowered = lower_schedule(s, k720());
  return lowered ? std::string() : lowered.error().display();
}

TEST(VerifyLoweringTest, SoundScheduleLowers) {
  EXPECT_THAT(verify_schedule(sound()), IsEmpty());
  EXPECT_EQ(lowering_error(sound()), "");
}

// Each broken rule the verifier reports, and, where the lowering refuses the
// schedule, what it says: before the verifier knew these rules, it accepted
// every one of these schedules.
TEST(VerifyLoweringTest, ReportsWhatTheLoweringRefuses) {
  struct Case {
    const char* what;
    void (*corrupt)(Schedule&);
    ViolationKind kind;
    const char* fragment;
    const char* lowering;  // part of the lowering's error; nullptr when it lowers
  };
  const Case cases[] = {
      {"allocation past the tile's memory", [](Schedule& s) { s.allocations[2].address = 0xE7FF0; },
       ViolationKind::BeyondTileMemory,
       "allocation on tile 1 of tensor 1 at 0xe7ff0..0xe8030 live [1, end) ends past the tile's "
       "memory at 0xe8000",
       nullptr},
      {"source past the tile's memory and out of a send's reach",
       [](Schedule& s) { s.allocations[0].address = 0x100000; }, ViolationKind::BeyondTileMemory,
       "allocation on tile 0 of tensor 0 at 0x100000", "tile address 0x100000 is not encodable"},
      {"more tiles than the k720", [](Schedule& s) { s.tile_count = 1473; },
       ViolationKind::TooManyTiles, "the schedule has 1473 tiles, more than the machine's 1472",
       "exchange topology has too few tiles"},
      {"transfer of part of a word",
       [](Schedule& s) { s.phases[0].as_exchange()->transfers[0].bytes = 255; },
       ViolationKind::InvalidTransfer,
       "phase 0: transfer of tensor 0 (255 bytes) from tile 0 to tile 1 does not move whole words",
       "tensor 0 exchange size is not whole words"},
      {"staging below the exchange window", [](Schedule& s) { s.allocations[1].address = 0x4FFC0; },
       ViolationKind::UnencodableAddress,
       "writes staging buffer tensor 0 at 0x4ffc0..0x50000 live [0, 1) (staging for phase 0), "
       "which is not a word-aligned range of the exchange window 0x50000..0x58000",
       "tile address 0x4ffc0 is not encodable"},
      {"staging running past the exchange window",
       [](Schedule& s) { s.allocations[1].address = 0x57FE0; }, ViolationKind::UnencodableAddress,
       "not a word-aligned range of the exchange window", "tile address 0x57fe0 is not encodable"},
      {"staging off a word boundary", [](Schedule& s) { s.allocations[1].address = 0x50002; },
       ViolationKind::UnencodableAddress, "not a word-aligned range of the exchange window",
       "tile address 0x50002 is not encodable"},
      {"source off a word boundary", [](Schedule& s) { s.allocations[0].address = 0x58002; },
       ViolationKind::UnencodableAddress,
       "sends tensor 0 at 0x58002..0x58042 live [0, end), which no send word addresses",
       "tile address 0x58002 is not encodable"},
      {"source holding only the buffer its own phase fills",
       [](Schedule& s) { s.allocations[0] = staging(0, 0, 0x50000, 64, 0); },
       ViolationKind::MissingSource, "phase 0: source tile 0 does not hold tensor 0",
       "staging dependencies contain a cycle or missing source"},
      {"the first staging buffer of the phase too small, a later one large enough",
       [](Schedule& s) {
         s.allocations[1].size = 32;
         s.allocations.push_back(staging(0, 1, 0x50040, 64, 0));
       },
       ViolationKind::MissingStaging, "has no staging allocation of that phase", nullptr},
  };
  for (const auto& c : cases) {
    Schedule s = sound();
    c.corrupt(s);
    const auto violations = verify_schedule(s);
    EXPECT_THAT(violations,
                Contains(AllOf(Field(&ScheduleViolation::kind, c.kind),
                               Field(&ScheduleViolation::message, HasSubstr(c.fragment)))))
        << c.what << ": " << debug_string(violations);
    if (c.lowering != nullptr) {
      EXPECT_THAT(lowering_error(s), HasSubstr(c.lowering)) << c.what;
    }
  }
}

// The machine's figures are options: a schedule for a larger tile or board
// passes where the k720's defaults refuse it.
TEST(VerifyLoweringTest, MachineIsAnOption) {
  Schedule s = sound();
  s.tile_count = 2000;
  s.allocations[2].address = 0xE8000;
  VerifyOptions larger;
  larger.machine_tiles = 2000;
  larger.tile_memory = 0x100000;
  EXPECT_THAT(verify_schedule(s, larger), IsEmpty());
  const auto violations = verify_schedule(s);
  EXPECT_THAT(violations, Contains(Field(&ScheduleViolation::kind, ViolationKind::TooManyTiles)));
  EXPECT_THAT(violations,
              Contains(Field(&ScheduleViolation::kind, ViolationKind::BeyondTileMemory)));
  // Exactly at the end of the memory is inside it.
  Schedule t = sound();
  t.allocations[2].address = 0xE8000 - 64;
  EXPECT_THAT(verify_schedule(t), IsEmpty());
}

// A staging buffer nested in a live home of another tensor is a copy written
// over live data, not a view of it: an input placed in the exchange window
// is overwritten by whatever a phase stages there while it is live.
TEST(VerifyLoweringTest, StagingOverALiveBufferIsNoAlias) {
  Schedule s = sound();
  s.allocations.push_back(home(5, 1, 0x50000, 0x100));
  const auto violations = verify_schedule(s);
  EXPECT_THAT(violations, Contains(Field(&ScheduleViolation::message,
                                         HasSubstr("tile 1: allocation 1 (tensor 0 at "
                                                   "0x50000..0x50040 live [0, 1) (staging for "
                                                   "phase 0)) overlaps allocation 3 (tensor 5"))));
  // A home inside a home is a view of one buffer and stays admitted.
  Schedule t = sound();
  t.allocations.push_back(home(5, 1, 0x58000, 32, 1));
  EXPECT_THAT(verify_schedule(t), IsEmpty());
}

// One tile sends `fan` different tensors of a whole transfer each to `fan`
// tiles: every group shares the sender, so the phase runs `fan` slots one
// after another. Their homes are views of one buffer, so the sender's memory
// holds them.
Schedule fan_out(std::uint16_t fan) {
  Schedule s;
  s.tile_count = static_cast<std::uint16_t>(fan + 1);
  std::vector<Transfer> transfers;
  constexpr std::uint32_t BYTES = 16384;
  s.allocations.push_back(home(fan, 0, 0x90000, BYTES));
  for (std::uint16_t i = 0; i < fan; ++i) {
    transfers.push_back(Transfer{0, static_cast<std::uint16_t>(i + 1), TensorId{i}, BYTES});
    s.allocations.push_back(home(i, 0, 0x90000, BYTES));
    s.allocations.push_back(staging(i, static_cast<std::uint16_t>(i + 1), 0x50000, BYTES, 0));
  }
  s.phases.push_back(Phase::exchange(std::move(transfers)));
  return s;
}

// A phase longer than one delay word reaches cannot be encoded; the verifier
// finds out by lowering a phase whose bound says it might be, and accepts the
// ones that fit.
TEST(VerifyLoweringTest, ReportsPhasesTooLongToEncode) {
  for (const std::uint16_t fan : {std::uint16_t{100}, std::uint16_t{130}}) {
    const Schedule s = fan_out(fan);
    const auto violations = verify_schedule(s);
    const std::string error = lowering_error(s);
    EXPECT_EQ(violations.empty(), error.empty()) << fan << ": " << debug_string(violations);
    if (fan == 130) {
      ASSERT_FALSE(error.empty());
      EXPECT_THAT(violations, ::testing::ElementsAre(ScheduleViolation{
                                  ViolationKind::UnencodableExchange,
                                  "phase 0: the exchange cannot be lowered: " + error}));
    }
  }
}

// Random schedules near the rules' edges: addresses about the exchange
// window, the tile's memory and the send's reach, sizes of whole and part
// words and about one exchange's limit, staging of this, earlier and later
// phases, relays, board-sized tile counts. Whatever the verifier accepts
// must lower.
TEST(VerifyLoweringTest, AcceptedSchedulesLower) {
  std::mt19937 rng(2028);
  const auto pick = [&](std::initializer_list<std::uint32_t> values) {
    return *(values.begin() + rng() % values.size());
  };
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    Schedule s;
    s.tile_count = rng() % 8 == 0 ? static_cast<std::uint16_t>(1471 + rng() % 3)
                                  : static_cast<std::uint16_t>(2 + rng() % 5);
    const auto any_tile = [&] { return static_cast<std::uint16_t>(rng() % s.tile_count); };
    const std::size_t phases = 1 + rng() % 3;
    const std::uint32_t bytes_choices[] = {4, 64, 64, 64, 255, 1024, 16592, 16596};
    for (std::size_t p = 0; p < phases; ++p) {
      if (rng() % 3 == 0) {
        std::vector<KernelCommand> commands;
        for (std::size_t c = rng() % 3; c > 0; --c)
          commands.push_back(command(any_tile(), rng() % 6, {TensorId{rng() % 6}}));
        s.phases.push_back(Phase::compute(OpId{p}, std::move(commands)));
        continue;
      }
      std::vector<Transfer> transfers;
      for (std::size_t t = 1 + rng() % 4; t > 0; --t) {
        const std::size_t tensor = rng() % 6;
        const std::uint16_t from = any_tile();
        std::uint16_t to = any_tile();
        if (to == from && rng() % 4 != 0)
          to = static_cast<std::uint16_t>((to + 1) % s.tile_count);
        const std::uint32_t bytes = bytes_choices[rng() % std::size(bytes_choices)];
        transfers.push_back(Transfer{from, to, TensorId{tensor}, bytes});
        // The receive buffer, mostly where it belongs.
        const auto slot = static_cast<std::uint32_t>(rng() % 64);
        const std::uint32_t window =
            pick({0x50000, 0x50000 + 0x40 * slot, 0x50002, 0x57FC0, 0x4FFC0, 0x58000});
        const std::size_t phase = rng() % 6 == 0 ? p + 1 : p;
        Allocation buffer = staging(tensor, to, window, rng() % 8 == 0 ? bytes / 2 : bytes, phase);
        if (rng() % 8 == 0)
          buffer.live_until = phase + 3;
        s.allocations.push_back(buffer);
        // The sender's copy: mostly a home, sometimes none (a relay or a
        // missing source).
        if (rng() % 4 != 0) {
          const std::uint32_t address = pick({0x58000, 0x60000, 0x90000, 0xE8000 - 16596,
                                              0xE8000 - 64, 0x58002, 0xFFF00, 0x100000});
          s.allocations.push_back(home(tensor, from, address, bytes));
        }
      }
      s.phases.push_back(Phase::exchange(std::move(transfers)));
    }
    const auto violations = verify_schedule(s);
    const auto lowered = lower_schedule(s, k720());
    if (violations.empty()) {
      ++accepted;
      EXPECT_TRUE(lowered.has_value()) << lowered.error().display() << " for " << debug_string(s);
    } else if (!lowered) {
      ++refused;
    }
  }
  // Both sides of the rules are reached.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 300);
}

}  // namespace
}  // namespace vorn
