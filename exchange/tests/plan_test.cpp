/*
 * Tests exchange plans on the K720 topology and on small topologies built with Topology::create.
 * Table tests pin the timing helpers on listed routes, and the exact rows that point_to_point and
 * multicast build for chosen counts, receiver sets and offsets. Failure tests pin which error each
 * bad input yields and in what order. Patch tests cover finalize_point_receiver and the sender and
 * receiver address patches, which must change at most one word and leave the row unchanged on
 * failure. Randomized tests check framing, timing and word counts across the whole board.
 */
#include "vorn/exchange/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "row_checks.hpp"
#include "vorn/exchange/topology.hpp"
#include "vorn/support/events.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn::exchange {
namespace {

using testing::E;
using testing::IsFramedRow;
using testing::R;
using testing::send;
using vorn::testing::FailedWith;
using vorn::testing::HasValue;
using vorn::testing::Succeeded;

// Builds the K720 topology once for each test.
class PlanTest : public ::testing::Test {
 protected:
  const Topology k720 = Topology::k720();
};

// Uses physical tile numbers throughout. A negative mux time means the words arrive early and a
// positive one means late, so 112 and -78 bound the whole board.
TEST(Timing, MatchesListedRoutes) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux;
  };
  const Case cases[] = {
      {0, 2, 2, 1, -28},       // neighbour in the pair
      {0, 64, 1, 1, -31},      // next row, same column
      {0, 1409, 5, 1, -69},    // far row, other block parity
      {1440, 0, -47, 2, 112},  // the latest arrival on the board
      {1, 1412, 1, 1, -78},    // the earliest arrival on the board
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement)
        << c.source << "->" << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source << "->" << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux) << c.source << "->" << c.destination;
  }
}

// The receiver field's word 0 is the patch index: 1 names the first XPIC, whose source is still 0,
// and the framed row follows it. Counts up to 64 use one send whose count field holds the count
// minus one. A count of 100 adds a continuation for the rest: 64 + 36, with field 35.
TEST_F(PlanTest, PointToPointRowsByCount) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeRow sender_row;
    ExchangeRow receiver_field;
  };
  // Sender 5 is physical 130 (pair 2, row 2, lane 1: 2 * 64 + 2), the source the finalize test
  // writes. Sender 780 is physical 1440: pair 390 falls in block 16, row 22, column 8 * 4 = 32,
  // and 22 * 64 + 32 = 1440.
  const Case cases[] = {
      {0,
       1,
       1,
       {E, delay(139), send(0, 1, 0), R, 0, 0, 0, 0, 0},
       {1, E, delay_xpic(112, 0, 0), delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE),
        delay_pic(50, 0, 0), delay(5), R, 0, 0}},
      {0,
       1,
       100,
       {E, delay(139), send(63, 1, 0), send_off(35, 1, 0), R, 0, 0, 0, 0},
       {1, E, delay_xpic(112, 0, 0), delay_pic(51, 0, 0),
        delay_xpic(47, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0}},
      {5,
       6,
       52,
       {E, delay(142), send(51, 1, 0), R, 0, 0, 0, 0, 0},
       {1, E, delay_xpic(112, 0, 0), delay_pic(56, 0, 0),
        delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0}},
      {5,
       6,
       53,
       {E, delay(142), send(52, 1, 0), R, 0, 0, 0, 0, 0},
       {1, E, delay_xpic(112, 0, 0), delay_pic(57, 0, 0),
        delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0}},
      // Latest arrival: no leading delay, and the single word leaves room for
      // the trailing one.
      {780,
       0,
       1,
       {E, send(0, 2, 0), delay(4), R, 0, 0, 0, 0, 0},
       {1, E, delay_xpic(112, 0, 0), delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE),
        delay_pic(50, 0, 0), delay(5), R, 0, 0}},
      {0,
       1,
       MAX_TRANSFER_WORDS,
       {E, delay(139), send(63, 1, 0), send_off(4083, 1, 0), R, 0, 0, 0, 0},
       {1, E, delay_xpic(112, 0, 0), delay_pic(51, 0, 0),
        delay_xpic(4095, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(k720.point_to_point(c.sender, c.receiver, c.count),
                HasValue(Plan{c.sender_row, c.receiver_field}))
        << c.sender << "->" << c.receiver << " count " << c.count;
  }
}

TEST_F(PlanTest, PointToPointFailures) {
  // Equal endpoints fail as duplicate_tile, and counts outside 1..4148 fail as count. An endpoint
  // past the table fails as tile, carrying that logical index.
  EXPECT_THAT(k720.point_to_point(3, 3, 1), FailedWith(ExchangeError::duplicate_tile()));
  EXPECT_THAT(k720.point_to_point(0, 1, 0), FailedWith(ExchangeError::count(0)));
  EXPECT_THAT(k720.point_to_point(0, 1, 4149), FailedWith(ExchangeError::count(4149)));
  EXPECT_THAT(k720.point_to_point(1472, 1, 1), FailedWith(ExchangeError::tile(1472)));
  EXPECT_THAT(k720.point_to_point(0, 1500, 1), FailedWith(ExchangeError::tile(1500)));
  // The count is checked before the endpoints.
  EXPECT_THAT(k720.point_to_point(3, 3, 0), FailedWith(ExchangeError::count(0)));

  // Physical 1504 reaches 2 one cycle too late for the sender's timeline.
  auto late = Topology::create({1504, 2});
  ASSERT_TRUE(late.has_value());
  // 113 is one cycle past the board's latest arrival of 112, whose sender row already starts with
  // the send and has no leading delay left to give up.
  ASSERT_EQ(time_to_mux(1504, 2), 113);
  EXPECT_THAT(late->point_to_point(0, 1, 1), FailedWith(ExchangeError::schedule("sender delay")));
}

// Physical rows past the fabric's push a receiver's PIC advance beyond its
// 7-bit field; the plans fail rather than wrap to an earlier capture.
TEST(PlanLimits, ReceiverPhaseMustFitThePicDelay) {
  const auto phase = ExchangeError::schedule("receiver phase");
  // Row 38 (phase 76): every PIC advance fits.
  auto row38 = Topology::create({0, 38 * 64});
  ASSERT_TRUE(row38.has_value());
  // Counts around the single-send limit, plus the maximum, on both constructors.
  for (std::uint32_t count : {1u, 51u, 52u, 53u, MAX_TRANSFER_WORDS}) {
    EXPECT_THAT(row38->point_to_point(0, 1, count), Succeeded()) << count;
    EXPECT_THAT(row38->multicast(0, {1}, count, 0), Succeeded()) << count;
  }
  auto point = row38->point_to_point(0, 1, 53);
  ASSERT_TRUE(point.has_value());
  // Count 53 on row 38 lands exactly on 127, the PIC advance field's maximum.
  EXPECT_EQ(point->receiver[3], delay_pic(127, 0, 0));

  // Row 39 (phase 78): counts whose PIC advance passes 127 fail.
  auto row39 = Topology::create({0, 39 * 64});
  ASSERT_TRUE(row39.has_value());
  // Count 2 still fits on row 39, so whether a plan fails depends on the count as well as the row.
  EXPECT_THAT(row39->point_to_point(0, 1, 2), Succeeded());
  for (std::uint32_t count : {1u, 52u, 53u}) {
    EXPECT_THAT(row39->point_to_point(0, 1, count), FailedWith(phase)) << count;
    EXPECT_THAT(row39->multicast(0, {1}, count, 0), FailedWith(phase)) << count;
  }
}

TEST_F(PlanTest, FinalizeWritesTheSourceIntoTheNamedXpic) {
  // Finalizing drops the index word and writes the sender's physical tile, 130 for logical 5, into
  // the XPIC that the index names. The result is the framed row moved down one word.
  auto plan = k720.point_to_point(5, 6, 53);
  ASSERT_TRUE(plan.has_value());
  EXPECT_THAT(
      finalize_point_receiver(plan->receiver, 130),
      HasValue(ExchangeRow{E, delay_xpic(112, 0, 130), delay_pic(57, 0, 0),
                           delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0, 0}));
  // 0x1FFF, the widest 13-bit source, is accepted.
  EXPECT_THAT(finalize_point_receiver(plan->receiver, 0x1FFF), Succeeded());
}

TEST_F(PlanTest, FinalizeRejectsIndicesThatNameNoXpic) {
  auto plan = k720.point_to_point(0, 1, 1);
  ASSERT_TRUE(plan.has_value());
  const auto error = ExchangeError::schedule("point receiver patch index");
  // 0x2000 needs a fourteenth bit, so it fails even at the valid default index.
  EXPECT_THAT(finalize_point_receiver(plan->receiver, 0x2000), FailedWith(error));
  // Index 2 names the follow-on XPIC, which is a legal target.
  ExchangeRow field = plan->receiver;
  field[0] = 2;
  EXPECT_THAT(finalize_point_receiver(field, 9), Succeeded());
  // 0: the entry word; 4: a delay; 6: a zero after the return; 8 and beyond:
  // outside the executable row.
  for (std::uint32_t index : {0u, 4u, 6u, 8u, 9u, 0xFFFFFFFFu}) {
    field[0] = index;
    EXPECT_THAT(finalize_point_receiver(field, 9), FailedWith(error)) << "index " << index;
  }
}

// Multicast receiver rows carry no index word: the source is already in the first XPIC, and the
// PIC already has PIC_RECEIVE_BITS. For sender 0 to {1, 2}, physical 64 arrives 31 cycles early
// and physical 2 arrives 28 early. So delay(30) starts the send on cycle 31, the earliest receiver
// captures at offset 0, and the other listens 31 - 28 = 3 cycles in.
TEST_F(PlanTest, MulticastRows) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    MulticastPlan expected;
  };
  const std::uint32_t pic_receive = PIC_RECEIVE_BITS;
  const Case cases[] = {
      {0,
       {1, 2},
       100,
       0,
       {{E, delay(30), send(63, 3, 0), send_off(35, 3, 0), R, 0, 0, 0, 0},
        {{E, delay_xpic(3, 0, 0), delay_pic(51, 0, pic_receive),
          delay_xpic(47, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0, 0},
         {E, delay_xpic(0, 0, 0), delay_pic(53, 0, pic_receive),
          delay_xpic(47, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0, 0}}}},
      {0,
       {1},
       1,
       0,
       {{E, delay(27), send(0, 1, 0), R, 0, 0, 0, 0, 0},
        {{E, delay_xpic(0, 0, 0), delay_pic(51, 0, pic_receive), delay(5), R, 0, 0, 0, 0}}}},
      // A single receiver sends its first words in its own direction but
      // continues in both.
      {0,
       {1},
       65,
       10,
       {{E, delay(37), send(63, 1, 0), send_off(0, 3, 0), R, 0, 0, 0, 0},
        {{E, delay_xpic(10, 0, 0), delay_pic(51, 0, pic_receive),
          delay_xpic(12, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0, 0}}}},
      // Receiver order is kept, 4 capturing two cycles after 6; count 2 uses
      // the short form.
      {5,
       {6, 4},
       2,
       0,
       {{E, delay(30), send(1, 3, 0), R, 0, 0, 0, 0, 0},
        {{E, delay_xpic(0, 0, 130), delay_xpic(1, 0, XPIC_CONTINUATION_SOURCE),
          delay_pic(55, 0, pic_receive), delay(6), R, 0, 0, 0},
         {E, delay_xpic(2, 0, 130), delay_xpic(1, 0, XPIC_CONTINUATION_SOURCE),
          delay_pic(53, 0, pic_receive), delay(6), R, 0, 0, 0}}}},
      {0,
       {1},
       52,
       0,
       {{E, delay(27), send(51, 1, 0), R, 0, 0, 0, 0, 0},
        {{E, delay_xpic(0, 0, 0), delay_pic(50, 0, pic_receive),
          delay_xpic(0, 0, XPIC_CONTINUATION_SOURCE), delay(56), R, 0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(k720.multicast(c.sender, c.receivers, c.count, c.offset), HasValue(c.expected))
        << c.sender << " count " << c.count;
  }
}

TEST_F(PlanTest, MulticastFailures) {
  const auto set = ExchangeError::receiver_set();
  // An empty set, a repeated receiver and the sender among its own receivers all fail as
  // receiver_set.
  EXPECT_THAT(k720.multicast(0, {}, 1, 0), FailedWith(set));
  EXPECT_THAT(k720.multicast(0, {1, 2, 1}, 1, 0), FailedWith(set));
  EXPECT_THAT(k720.multicast(0, {1, 0}, 1, 0), FailedWith(set));
  // The sender among receivers in increasing order, and an unordered list
  // with a repeat that only sorting brings together.
  EXPECT_THAT(k720.multicast(5, {1, 5, 9}, 1, 0), FailedWith(set));
  EXPECT_THAT(k720.multicast(0, {3, 1, 2, 3}, 1, 0), FailedWith(set));
  EXPECT_THAT(k720.multicast(0, {9, 1, 5}, 1, 0), Succeeded());
  // A receiver past the table is reported as receiver_set. A sender past it is reported as tile
  // even with an empty set, so the sender is checked first.
  EXPECT_THAT(k720.multicast(0, {1, 1472}, 1, 0), FailedWith(set));
  EXPECT_THAT(k720.multicast(1472, {1}, 1, 0), FailedWith(ExchangeError::tile(1472)));
  EXPECT_THAT(k720.multicast(0, {1}, 0, 0), FailedWith(ExchangeError::count(0)));
  EXPECT_THAT(k720.multicast(0, {1}, 4149, 0), FailedWith(ExchangeError::count(4149)));
  EXPECT_THAT(k720.multicast(1472, {}, 1, 0), FailedWith(ExchangeError::tile(1472)));

  // 0 -> 1 arrives 28 cycles early, so offset 4067 starts at the last
  // expressible cycle.
  EXPECT_THAT(k720.multicast(0, {1}, 1, 4067), Succeeded());
  const auto start = ExchangeError::schedule("multicast start cycle");
  // 4068 + 28 = 4096 is one cycle past that.
  EXPECT_THAT(k720.multicast(0, {1}, 1, 4068), FailedWith(start));
  EXPECT_THAT(k720.multicast(0, {1}, 1, 0xFFFFFFFF), FailedWith(start));
  // 780 -> 0 arrives 112 cycles late: receive cycle = offset + 112.
  EXPECT_THAT(k720.multicast(780, {0}, 1, 3983), Succeeded());
  // 3984 + 112 = 4096, one past the 4095 that the XPIC advance field holds.
  EXPECT_THAT(k720.multicast(780, {0}, 1, 3984),
              FailedWith(ExchangeError::schedule("multicast receive cycle")));

  // The receivers' first XPIC names the sender in 13 bits; a wider identifier
  // would make them listen to another tile.
  auto wide = Topology::create({0x2000, 2});
  ASSERT_TRUE(wide.has_value());
  EXPECT_THAT(wide->multicast(0, {1}, 1, 0),
              FailedWith(ExchangeError::schedule("multicast source tile")));
  auto widest = Topology::create({0x1FFF, 2});
  ASSERT_TRUE(widest.has_value());
  EXPECT_THAT(widest->multicast(0, {1}, 1, 0), Succeeded());
}

// The send's address field holds a word index: 0x62000 becomes 0x62000 / 4. 0xFFFFC is the last
// byte address whose index, 0x3FFFF, fits the 18-bit field.
TEST_F(PlanTest, PatchSenderAddress) {
  auto plan = k720.point_to_point(0, 1, 100);
  ASSERT_TRUE(plan.has_value());
  ExchangeRow row = plan->sender;
  ASSERT_THAT(patch_sender_address(row, 0x62000), Succeeded());
  ExchangeRow expected = plan->sender;
  expected[2] = send(63, 1, 0x62000 / 4);
  EXPECT_EQ(row, expected);
  ASSERT_THAT(patch_sender_address(row, 0xFFFFC), Succeeded());
  expected[2] = send(63, 1, 0x3FFFF);
  EXPECT_EQ(row, expected);

  // An unaligned address, the first address past the field and a far larger one all fail with the
  // address they were given and leave the row as it was.
  for (std::uint32_t address : {0x62002u, 0x100000u, 0xFFFFFFFCu}) {
    ExchangeRow unchanged = plan->sender;
    EXPECT_THAT(patch_sender_address(unchanged, address),
                FailedWith(ExchangeError::address(address)));
    EXPECT_EQ(unchanged, plan->sender);
  }
  // A receiver row has no send word to patch, so it fails with the same address error and stays
  // unchanged.
  ExchangeRow receiver = plan->receiver;
  EXPECT_THAT(patch_sender_address(receiver, 0x62000), FailedWith(ExchangeError::address(0x62000)));
  EXPECT_EQ(receiver, plan->receiver);
}

TEST_F(PlanTest, PatchReceiverAddress) {
  auto plan = k720.multicast(0, {1}, 100, 0);
  ASSERT_TRUE(plan.has_value());
  ExchangeRow row = plan->receivers[0];
  // 0x50000 + 16 is window word 4. 0x57FFC, the last aligned address below the exclusive limit,
  // gives the window field's maximum.
  ASSERT_THAT(patch_receiver_address(row, 0x50000 + 16), Succeeded());
  ExchangeRow expected = plan->receivers[0];
  expected[2] = delay_pic(51, 0, PIC_RECEIVE_BITS | 4);
  EXPECT_EQ(row, expected);
  ASSERT_THAT(patch_receiver_address(row, 0x57FFC), Succeeded());
  expected[2] = delay_pic(51, 0, PIC_RECEIVE_BITS | PIC_WINDOW_WORD.max());
  EXPECT_EQ(row, expected);

  // A point-to-point PIC gets its reception bits from the patch; bits 13, 15
  // and 17 and the advance are kept.
  auto point = k720.point_to_point(0, 1, 1);
  ASSERT_TRUE(point.has_value());
  ExchangeRow field = point->receiver;
  // 0x2A000 sets bits 13, 15 and 17. The patched word adds the receive bits 14 and 16 (0x14000)
  // and window word 2 for 0x50008, giving 0x3E002.
  field[4] |= 0x2A000;
  ASSERT_THAT(patch_receiver_address(field, 0x50008), Succeeded());
  EXPECT_EQ(field[4], delay_pic(50, 0, 0x3E002));

  // Addresses below the base, unaligned, at the limit, zero and near the top of the range all fail
  // and leave the row unchanged.
  for (std::uint32_t address : {0x4FFFCu, 0x50002u, 0x58000u, 0u, 0xFFFFFFFCu}) {
    ExchangeRow unchanged = plan->receivers[0];
    EXPECT_THAT(patch_receiver_address(unchanged, address),
                FailedWith(ExchangeError::address(address)));
    EXPECT_EQ(unchanged, plan->receivers[0]);
  }
  ExchangeRow sender = plan->sender;
  // A sender row has no PIC delay to patch.
  EXPECT_THAT(patch_receiver_address(sender, 0x50000), FailedWith(ExchangeError::address(0x50000)));
  EXPECT_EQ(sender, plan->sender);
}

// Only successful constructions emit, each one Debug event on the vorn_exchange target. Receivers
// are reported in the caller's order, and the structured field holds them as 64-bit values.
TEST_F(PlanTest, ConstructorsReportOneDebugEventEach) {
  std::vector<Event> events;
  std::vector<std::string> rendered;
  ScopedEventSink sink([&](const Event& e) {
    events.push_back(e);
    rendered.push_back(render_event(e));
  });
  ASSERT_THAT(k720.point_to_point(4, 9, 77), Succeeded());
  ASSERT_THAT(k720.multicast(0, {2, 1}, 100, 7), Succeeded());
  ASSERT_FALSE(k720.point_to_point(4, 4, 77).has_value());
  ASSERT_FALSE(k720.multicast(0, {}, 100, 7).has_value());
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, EventLevel::Debug);
    EXPECT_EQ(e.target, "vorn_exchange");
  }
  EXPECT_EQ(rendered[0],
            "DEBUG vorn_exchange: assembled point-to-point exchange sender_logical=4 "
            "receiver_logical=9 count=77");
  EXPECT_EQ(rendered[1],
            "DEBUG vorn_exchange: assembled multicast exchange sender_logical=0 "
            "receiver_logical=[2, 1] count=100 schedule_offset=7");
  EXPECT_EQ(*events[1].field("receiver_logical"), EventValue(std::vector<std::uint64_t>{2, 1}));
}

// A default Plan prints as all zeros, so setting one word shows which position is rendered first.
TEST_F(PlanTest, RendersWithFieldNames) {
  Plan plan;
  plan.sender[0] = 1;
  EXPECT_EQ(debug_string(plan),
            "Plan { sender: [1, 0, 0, 0, 0, 0, 0, 0, 0], receiver: [0, 0, 0, 0, 0, 0, 0, 0, 0] }");
  MulticastPlan multicast;
  multicast.receivers.push_back(ExchangeRow{});
  EXPECT_EQ(debug_string(multicast),
            "MulticastPlan { sender: [0, 0, 0, 0, 0, 0, 0, 0, 0], receivers: [[0, 0, 0, 0, 0, 0, "
            "0, 0, 0]] }");
}

// Any two tiles of the board and any count: framed rows, patch index 1, a
// finalized row that names the sender, and a send that moves exactly `count`
// words.
TEST_F(PlanTest, PointToPointRowsAreFramedForRandomPairs) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const std::uint16_t sender = testing::random_tile(rng);
    std::uint16_t receiver = testing::random_tile(rng);
    if (receiver == sender) {
      // A colliding draw moves to the next tile, wrapping at 1472, the first logical index the
      // K720 table rejects.
      receiver = static_cast<std::uint16_t>((receiver + 1) % 1472);
    }
    const std::uint32_t count = testing::random_count(rng);
    SCOPED_TRACE(::testing::Message() << sender << "->" << receiver << " count " << count);
    auto plan = k720.point_to_point(sender, receiver, count);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    EXPECT_TRUE(IsFramedRow(plan->sender));
    // Point-to-point receivers always name the first XPIC, at index 1.
    EXPECT_EQ(plan->receiver[0], 1u);
    const std::uint16_t source = k720.logical_to_physical[sender];
    auto row = finalize_point_receiver(plan->receiver, source);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(IsFramedRow(*row));
    // The finalized first XPIC names the sender's physical tile.
    EXPECT_EQ(XPIC_SOURCE.decode((*row)[1]), source);

    // The send and any continuation together move exactly count words.
    EXPECT_EQ(testing::words_sent(plan->sender), count);
  }
}

// Random receiver sets of the board: framed rows in receiver order, each
// naming the sender; every receiver captures its own mux time after the
// sender's send starts, and the earliest does so at the offset unless every
// receiver is reached late; the send moves exactly `count` words.
TEST_F(PlanTest, MulticastRowsAreFramedForRandomSets) {
  std::mt19937 rng(11);
  for (int i = 0; i < 600; ++i) {
    const std::uint16_t sender = testing::random_tile(rng);
    const std::size_t size = testing::uniform(rng, 1, 24);
    const auto receivers = testing::random_receivers(rng, sender, size);
    const std::uint32_t count = testing::random_count(rng);
    // Offsets stop at 3799 because the spread between the earliest (-78) and latest (112) arrivals
    // is 190 cycles. 3799 + 190 = 3989 keeps every receive cycle within the XPIC's 4095.
    const std::uint32_t offset = testing::uniform(rng, 0, 3799);
    SCOPED_TRACE(::testing::Message() << sender << " to " << size << " count " << count);
    auto plan = k720.multicast(sender, receivers, count, offset);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    EXPECT_TRUE(IsFramedRow(plan->sender));
    ASSERT_EQ(plan->receivers.size(), receivers.size());
    const std::uint16_t source = k720.logical_to_physical[sender];
    // The leading delay, when there is one, ends on the send's start cycle.
    const std::int64_t start = plan->sender[1] == delay(plan->sender[1] & 0x7FFFF)
                                   ? std::int64_t{instruction_advance(plan->sender[1])}
                                   : 0;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    std::int64_t minimum_mux = std::numeric_limits<std::int64_t>::max();
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      const ExchangeRow& row = plan->receivers[r];
      EXPECT_TRUE(IsFramedRow(row));
      EXPECT_EQ(XPIC_SOURCE.decode(row[1]), source);
      const std::int64_t mux = time_to_mux(source, k720.logical_to_physical[receivers[r]]);
      // The XPIC's advance field is the receive cycle, one less than the word's advance.
      const std::int64_t receive_cycle = std::int64_t{instruction_advance(row[1])} - 1;
      EXPECT_EQ(receive_cycle, start + mux) << "receiver " << receivers[r];
      earliest = std::min(earliest, receive_cycle);
      minimum_mux = std::min(minimum_mux, mux);
    }
    // If any receiver is early, the leading delay absorbs it and the earliest capture lands on the
    // offset. If all are late, it lands minimum_mux cycles after the offset.
    EXPECT_EQ(earliest, offset + std::max<std::int64_t>(minimum_mux, 0));
    EXPECT_EQ(testing::words_sent(plan->sender), count);
  }
}

// Patching with random addresses, valid or not, either fails leaving the row
// unchanged or changes a single word without moving any event in time.
TEST_F(PlanTest, PatchesNeverMoveEventsAndFailCleanly) {
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const std::uint16_t sender = testing::random_tile(rng);
    const auto receivers = testing::random_receivers(rng, sender, testing::uniform(rng, 1, 3));
    auto plan = k720.multicast(sender, receivers, testing::random_count(rng), 0);
    ASSERT_TRUE(plan.has_value());
    const bool patch_sender = rng() % 2 == 0;
    const ExchangeRow before = patch_sender ? plan->sender : plan->receivers[0];
    // Half the addresses fall between the receive window's base and 0x583FF, past its 0x58000
    // limit, so both outcomes occur; the rest are arbitrary.
    const std::uint32_t address = rng() % 2 == 0 ? 0x50000 + testing::uniform(rng, 0, 0x83FF)
                                                 : testing::uniform(rng, 0, 0xFFFFFFFF);
    ExchangeRow row = before;
    auto patched =
        patch_sender ? patch_sender_address(row, address) : patch_receiver_address(row, address);
    if (!patched) {
      EXPECT_EQ(patched.error(), ExchangeError::address(address));
      EXPECT_EQ(row, before);
      continue;
    }
    int changed = 0;
    for (std::size_t w = 0; w < row.size(); ++w) {
      changed += row[w] != before[w] ? 1 : 0;
      // No word's advance may change, whichever word the patch touched.
      EXPECT_EQ(instruction_advance(row[w]), instruction_advance(before[w]));
    }
    // At most one word changes, and none does when the new address encodes to the word already
    // there.
    EXPECT_LE(changed, 1);
    EXPECT_TRUE(IsFramedRow(row));
  }
}

}  // namespace
}  // namespace vorn::exchange
