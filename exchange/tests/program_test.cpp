/*
 * Checks how exchange rows are shifted in time and joined into one tile program. plan_event_cycles
 * sums word advances with an overflow check. offset_plan inserts a delay after a row's entry word.
 * PlanProgramBuilder appends offset rows so that each keeps its absolute completion times, and
 * finish pads the timeline to a horizon and closes it with the return word. The fixture's two k720
 * sender rows feed the hand-written cases, two seeded random tests check the same rules over many
 * generated rows, and every failing call is checked to leave its row or builder untouched.
 */
#include "vorn/exchange/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "row_checks.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::exchange {
namespace {

using testing::E;
using ::testing::ElementsAre;
using testing::IsFramedRow;
using testing::R;
using testing::send;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;
using vorn::testing::Succeeded;

// Unwraps the sum directly, so it is only for rows whose total fits in 32 bits.
std::uint32_t total_advance(std::span<const std::uint32_t> words) {
  return plan_event_cycles(words).value();
}

// Rows of the k720 examples: the point-to-point sender 0 -> 1 (count 1, 141
// cycles) and the multicast sender 0 -> [1] (count 1, 29 cycles).
class ProgramTest : public ::testing::Test {
 protected:
  // Both rows carry a one-word transfer from tile 0 to tile 1. The point sender ends at cycle 141
  // and the multicast sender at cycle 29, and the expected words below are built from these two
  // numbers.
  void SetUp() override {
    const Topology k720 = Topology::k720();
    point_sender = k720.point_to_point(0, 1, 1).value().sender;
    multicast_sender = k720.multicast(0, {1}, 1, 0).value().sender;
  }

  // The builder after the point-to-point sender row.
  PlanProgramBuilder after_point_sender() const {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void.
    PlanProgramBuilder builder;
    EXPECT_THAT(builder.append_scheduled_row(point_sender), Succeeded());
    return builder;
  }

  // The builder after the point-to-point sender row and the multicast sender
  // row offset by 142.
  PlanProgramBuilder after_both() const {
    PlanProgramBuilder builder = after_point_sender();
    // An offset of 142 makes the multicast row's first delay end one cycle after the point
    // sender's 141. That is the smallest gap the builder accepts, since an offset of 141 is
    // rejected below.
    ExchangeRow row = multicast_sender;
    EXPECT_THAT(offset_plan(row, 142), Succeeded());
    EXPECT_THAT(builder.append_scheduled_row(row), Succeeded());
    return builder;
  }

  ExchangeRow point_sender{};
  ExchangeRow multicast_sender{};
};

// A delay(n) word advances n + 1 cycles and send(0, 1, 0) advances one, so the second row gives
// 140 + 1 = 141. The entry, return and trailing zero add nothing.
TEST(PlanEventCycles, SumsAdvancesAndDetectsOverflow) {
  EXPECT_THAT(plan_event_cycles(std::vector<std::uint32_t>{}), HasValue(0u));
  EXPECT_THAT(plan_event_cycles(std::vector<std::uint32_t>{E, delay(139), send(0, 1, 0), R, 0}),
              HasValue(141u));
  // 8191 maximal delays of 0x80000 cycles each sum to 0xFFF80000, and one more delay(0x7FFFE) of
  // 0x7FFFF cycles reaches exactly 0xFFFFFFFF.
  std::vector<std::uint32_t> words(8191, delay(0x7FFFF));
  EXPECT_THAT(plan_event_cycles(words), HasValue(0xFFF80000u));
  words.push_back(delay(0x7FFFE));
  EXPECT_THAT(plan_event_cycles(words), HasValue(0xFFFFFFFFu));
  // A full 0x80000-cycle delay here would need 2^32, which is reported as an error instead of
  // wrapping to zero.
  words.back() = delay(0x7FFFF);
  EXPECT_THAT(plan_event_cycles(words),
              FailedWith(ExchangeError::schedule("plan event horizon overflow")));
}

TEST_F(ProgramTest, OffsetPutsADelayAfterTheEntry) {
  ExchangeRow row = point_sender;
  ASSERT_THAT(offset_plan(row, 10), Succeeded());
  // The inserted delay(9) advances the 10 offset cycles, and every word after the entry moves one
  // position right.
  EXPECT_EQ(row, (ExchangeRow{E, delay(9), delay(139), send(0, 1, 0), R, 0, 0, 0, 0}));

  row = multicast_sender;
  ASSERT_THAT(offset_plan(row, 142), Succeeded());
  EXPECT_EQ(row, (ExchangeRow{E, delay(141), delay(27), send(0, 1, 0), R, 0, 0, 0, 0}));
  // delay(141) adds 142 cycles to the row's own 29, giving 171.
  EXPECT_EQ(total_advance(row), 171u);

  row = point_sender;
  // 0x80000 is the largest offset, held by a single delay(0x7FFFF).
  ASSERT_THAT(offset_plan(row, 0x80000), Succeeded());
  EXPECT_EQ(row[1], delay(0x7FFFF));

  // Return at position 7: the last free word is used.
  row = {E, delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), R, 0};
  ASSERT_THAT(offset_plan(row, 1), Succeeded());
  EXPECT_EQ(row, (ExchangeRow{E, delay(0), delay(1), delay(2), delay(3), delay(4), delay(5),
                              delay(6), R}));
}

TEST_F(ProgramTest, OffsetFailuresLeaveTheRowUnchanged) {
  struct Case {
    ExchangeRow row;
    std::uint32_t cycles;
    const char* text;
  };
  // Each case breaks one precondition: the entry is not first, there is no return word, the return
  // already fills the last slot so the inserted delay has no room, or the offset is one above the
  // largest delay.
  const Case cases[] = {
      {{1, E, delay(3), R, 0, 0, 0, 0, 0}, 5, "plan offset entry"},
      {{E, delay(3), 0, 0, 0, 0, 0, 0, 0}, 5, "plan offset return"},
      {{E, delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), delay(7), R},
       5,
       "plan offset range"},
      {{E, delay(139), send(0, 1, 0), R, 0, 0, 0, 0, 0}, 0x80001, "plan offset range"},
  };
  for (const auto& c : cases) {
    ExchangeRow row = c.row;
    EXPECT_THAT(offset_plan(row, c.cycles), FailedWith(ExchangeError::schedule(c.text))) << c.text;
    EXPECT_EQ(row, c.row) << c.text;
    // Zero cycles never look at the row.
    EXPECT_THAT(offset_plan(row, 0), Succeeded());
    EXPECT_EQ(row, c.row);
  }
}

TEST_F(ProgramTest, BuilderAppendsRowsOnOneTimeline) {
  // An empty builder already holds the entry word, so appended rows contribute only their timed
  // words.
  const PlanProgramBuilder empty;
  EXPECT_THAT(empty.words, ElementsAre(E));
  EXPECT_EQ(empty.event_cycles, 0u);

  const PlanProgramBuilder first = after_point_sender();
  // Appending drops the row's return word; finish adds a single one at the end.
  EXPECT_THAT(first.words, ElementsAre(E, delay(139), send(0, 1, 0)));
  EXPECT_EQ(first.event_cycles, 141u);

  // The offset row's first delay (142) shrinks by the 141 cycles already used.
  const PlanProgramBuilder both = after_both();
  EXPECT_THAT(both.words,
              ElementsAre(E, delay(139), send(0, 1, 0), delay(0), delay(27), send(0, 1, 0)));
  EXPECT_EQ(both.event_cycles, 171u);
  // The braces are doubled because fmt::format treats a single brace as a placeholder.
  EXPECT_EQ(debug_string(first),
            fmt::format("PlanProgramBuilder {{ words: [{}, {}, {}], event_cycles: 141 }}", E,
                        delay(139), send(0, 1, 0)));
}

TEST_F(ProgramTest, AppendFailuresLeaveTheBuilderUnchanged) {
  // at_141's first delay ends exactly at cycle 141, where the builder already stands, leaving no
  // positive gap to encode. It is rejected as overlapping, as is the unshifted row whose first
  // delay ends at 140.
  ExchangeRow at_141 = point_sender;
  ASSERT_THAT(offset_plan(at_141, 141), Succeeded());
  struct Case {
    ExchangeRow row;
    const char* text;
  };
  // The cases cover overlap, a misplaced entry, a missing return, rows whose words between entry
  // and return are all untimed, and a row that opens with a send after earlier events.
  const Case cases[] = {
      {point_sender, "overlapping tile exchange roles"},
      {at_141, "overlapping tile exchange roles"},
      {{1, E, delay(300), R, 0, 0, 0, 0, 0}, "exchange row entry"},
      {{E, delay(300), 0, 0, 0, 0, 0, 0, 0}, "exchange row return"},
      {{E, R, 0, 0, 0, 0, 0, 0, 0}, "exchange row has no timed event"},
      {{E, 0, 0x12345678, R, 0, 0, 0, 0, 0}, "exchange row has no timed event"},
      {{E, send_off(299, 3, 0), R, 0, 0, 0, 0, 0}, "first scheduled event is not a delay"},
  };
  const PlanProgramBuilder before = after_point_sender();
  for (const auto& c : cases) {
    PlanProgramBuilder builder = before;
    EXPECT_THAT(builder.append_scheduled_row(c.row), FailedWith(ExchangeError::schedule(c.text)))
        << c.text;
    // Every failure keeps words and event_cycles as they were, so a caller can drop the row and
    // continue with the same builder.
    EXPECT_EQ(builder, before) << c.text;
  }
  // The entry and return checks apply to an empty builder as well.
  PlanProgramBuilder builder;
  EXPECT_THAT(builder.append_scheduled_row({1, E, delay(300), R, 0, 0, 0, 0, 0}),
              FailedWith(ExchangeError::schedule("exchange row entry")));
  EXPECT_EQ(builder, PlanProgramBuilder{});
  // A row starting with a send can follow only an idle start.
  ASSERT_THAT(builder.append_scheduled_row({E, send(63, 1, 0), R, 0, 0, 0, 0, 0, 0}), Succeeded());
  // send(63, 1, 0) advances 64 cycles, and with nothing before it those become the builder's whole
  // timeline.
  EXPECT_EQ(builder.event_cycles, 64u);
}

TEST_F(ProgramTest, FinishPadsToTheHorizon) {
  // Padding is the horizon minus event_cycles, written as delay(padding - 1). For example, 300 -
  // 171 = 129 gives delay(128), 172 gives delay(0), and a horizon of exactly 171 adds only the
  // return word.
  EXPECT_THAT(after_both().finish(300),
              HasValue(std::vector<std::uint32_t>{E, delay(139), send(0, 1, 0), delay(0), delay(27),
                                                  send(0, 1, 0), delay(128), R}));
  EXPECT_THAT(after_both().finish(171),
              HasValue(std::vector<std::uint32_t>{E, delay(139), send(0, 1, 0), delay(0), delay(27),
                                                  send(0, 1, 0), R}));
  EXPECT_THAT(after_both().finish(172),
              HasValue(std::vector<std::uint32_t>{E, delay(139), send(0, 1, 0), delay(0), delay(27),
                                                  send(0, 1, 0), delay(0), R}));
  // A horizon earlier than the last event cannot be met.
  EXPECT_THAT(after_both().finish(170),
              FailedWith(ExchangeError::schedule("plan horizon precedes tile events")));

  // An empty builder finishes as entry plus return, and 0x80000 is the most padding one delay word
  // can hold.
  EXPECT_THAT(PlanProgramBuilder{}.finish(0), HasValue(std::vector<std::uint32_t>{E, R}));
  EXPECT_THAT(PlanProgramBuilder{}.finish(0x80000),
              HasValue(std::vector<std::uint32_t>{E, delay(0x7FFFF), R}));
  // One cycle more than a delay can express fails instead of wrapping.
  const auto padding = ExchangeError::schedule("plan horizon padding overflow");
  EXPECT_THAT(PlanProgramBuilder{}.finish(0x80001), FailedWith(padding));
  // Padding is limited to one delay word, so 171 + 0x80000 fits while one more cycle fails even
  // though that horizon still fits in 32 bits. 0xFFFFFFFF fails the same way.
  EXPECT_THAT(after_both().finish(171 + 0x80000), Succeeded());
  EXPECT_THAT(after_both().finish(171 + 0x80001), FailedWith(padding));
  EXPECT_THAT(after_both().finish(0xFFFFFFFF), FailedWith(padding));
}

// A random row of the board as the lowering hands it over: a sender or a
// finalized receiver row with its address patched in.
ExchangeRow random_row(std::mt19937& rng, const Topology& k720) {
  const std::uint16_t sender = testing::random_tile(rng);
  // One to three distinct receivers are drawn. The point-to-point pair uses only the first, and
  // the multicast call's last argument is drawn from 0 to 63.
  const auto receivers = testing::random_receivers(rng, sender, testing::uniform(rng, 1, 3));
  const std::uint32_t count = testing::random_count(rng);
  const auto point = k720.point_to_point(sender, receivers[0], count).value();
  const auto multicast =
      k720.multicast(sender, receivers, count, testing::uniform(rng, 0, 63)).value();
  ExchangeRow row{};
  // Each of the four row kinds comes up equally often, and every patch and finalize result is
  // unwrapped because the drawn rows are expected to accept it.
  switch (rng() % 4) {
    case 0:
      row = point.sender;
      patch_sender_address(row, 0x62000).value();
      break;
    case 1:
      // A point-to-point receiver row is finalized with the sender's physical tile before its
      // address is patched.
      row = finalize_point_receiver(point.receiver, k720.logical_to_physical[sender]).value();
      patch_receiver_address(row, 0x50010).value();
      break;
    case 2:
      row = multicast.sender;
      patch_sender_address(row, 0x62000).value();
      break;
    default:
      row = multicast.receivers.back();
      patch_receiver_address(row, 0x50010).value();
      break;
  }
  return row;
}

// Completion cycle of every word, counted from the start of the phase.
std::vector<std::uint32_t> completion_cycles(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out;
  // Each entry is the cycle at which that word ends, so untimed words repeat the previous value;
  // for example, E, delay(139), send(0, 1, 0) gives 0, 140, 141.
  std::uint32_t cycle = 0;
  for (std::uint32_t w : words) {
    cycle += instruction_advance(w);
    out.push_back(cycle);
  }
  return out;
}

// Offsetting any row by any representable amount delays its total by exactly
// that amount and keeps it framed.
TEST_F(ProgramTest, OffsetGrowsTheTotalByTheCycles) {
  std::mt19937 rng(5);
  const Topology k720 = Topology::k720();
  for (int i = 0; i < 2000; ++i) {
    ExchangeRow row = random_row(rng, k720);
    const ExchangeRow before = row;
    // Cycles start at 1 because an offset of 0 returns before touching the row, and stop at the
    // largest single delay.
    const std::uint32_t cycles = std::uniform_int_distribution<std::uint32_t>(1, 0x80000)(rng);
    ASSERT_THAT(offset_plan(row, cycles), Succeeded());
    EXPECT_TRUE(IsFramedRow(row));
    EXPECT_EQ(total_advance(row), total_advance(before) + cycles);
  }
}

// Random sequences of rows offset by random amounts, some overlapping earlier
// roles: every accepted row keeps the completion cycle of each of its words, a
// rejected row leaves the builder as it was, the builder's cycle count always
// matches its words, and the finished program's total advance is the horizon.
TEST_F(ProgramTest, BuilderKeepsAbsoluteTimesAndEndsAtTheHorizon) {
  std::mt19937 rng(1234);
  const Topology k720 = Topology::k720();
  int accepted = 0;
  int rejected = 0;
  for (int program = 0; program < 400; ++program) {
    PlanProgramBuilder builder;
    const int rows = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < rows; ++r) {
      ExchangeRow row = random_row(rng, k720);
      // About one row in four is offset to at most the builder's current end, so it can collide
      // with earlier roles; the others start 1 to 300 cycles after that end.
      const bool overlap = rng() % 4 == 0;
      const std::uint32_t cycles = overlap ? testing::uniform(rng, 0, builder.event_cycles)
                                           : builder.event_cycles + testing::uniform(rng, 1, 300);
      ASSERT_THAT(offset_plan(row, cycles), Succeeded());

      const PlanProgramBuilder before = builder;
      auto appended = builder.append_scheduled_row(row);
      if (!appended) {
        ++rejected;
        EXPECT_EQ(builder, before);
        const auto* schedule = appended.error().as<ExchangeError::Schedule>();
        ASSERT_NE(schedule, nullptr);
        EXPECT_THAT(schedule->text, ::testing::AnyOf("overlapping tile exchange roles",
                                                     "first scheduled event is not a delay"));
        continue;
      }
      ++accepted;
      // The row's absolute times are taken from its words between entry and return. The builder's
      // newly appended words must end at the same cycles, which holds only if the first delay was
      // shortened by exactly the time already used.
      const auto row_end = std::find(row.begin(), row.end(), R);
      const auto row_cycles =
          completion_cycles(std::span<const std::uint32_t>(row.begin() + 1, row_end));
      const auto all_cycles = completion_cycles(builder.words);
      const std::vector<std::uint32_t> appended_cycles(
          all_cycles.begin() + static_cast<std::ptrdiff_t>(before.words.size()), all_cycles.end());
      EXPECT_EQ(appended_cycles, row_cycles);
      EXPECT_EQ(builder.event_cycles, total_advance(builder.words));
      // The appended row's end becomes the builder's end, and no return word appears until finish.
      EXPECT_EQ(builder.event_cycles, total_advance(row));
      EXPECT_EQ(std::count(builder.words.begin(), builder.words.end(), R), 0);
    }
    // Paddings of zero and one cycle are the edges of the padding delay.
    const std::uint32_t padding =
        rng() % 2 == 0 ? testing::uniform(rng, 0, 2) : testing::uniform(rng, 0, 0x80000);
    const std::uint32_t horizon = builder.event_cycles + padding;
    // finish consumes the builder, and the whole program must advance exactly to the horizon with
    // a single return word as its last word.
    auto finished = std::move(builder).finish(horizon);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(total_advance(*finished), horizon);
    EXPECT_EQ(finished->front(), E);
    EXPECT_EQ(finished->back(), R);
    EXPECT_EQ(std::count(finished->begin(), finished->end(), R), 1);
  }
  // Both outcomes were exercised.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 20);
}

}  // namespace
}  // namespace vorn::exchange
