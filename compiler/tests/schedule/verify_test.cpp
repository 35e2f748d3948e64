/*
 * Tests `verify_schedule` rule by rule. Most cases start from the fixtures' `sound()` schedule,
 * corrupt one part and expect a violation of a given kind whose message contains given text.
 * Options change which overlapping allocations are admitted: the default, `strict()` and
 * `aliases_from(tensor)`. The last test generates random allocations and compares the reported
 * overlap pairs with a byte-by-byte, all-pairs oracle under each rule.
 */
#include "vorn/schedule/verify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "verify_fixtures.hpp"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using verify_fixtures::command;
using verify_fixtures::home;
using verify_fixtures::sound;
using verify_fixtures::staging;

TEST(VerifyScheduleTest, SoundScheduleHasNoViolations) {
  EXPECT_THAT(verify_schedule(sound()), IsEmpty());
  // An empty schedule has nothing to check and yields no violations.
  EXPECT_THAT(verify_schedule(Schedule{}), IsEmpty());
}

// tile 1, bytes 0x58000..0x58040
//   t1 home      [1, end)   ########
//   t7 home      [0, 2)         ####    shares phase 1 and 32 bytes: violation
//   t8 home      [0, 1)     ####        ends before t1 starts, beside t7: fine
//   t9 alias     [1, end)     ##        wholly inside t1: fine
TEST(VerifyScheduleTest, ReportsOverlappingLiveAllocationsButNotAliases) {
  Schedule s = sound();
  // `sound()` has three allocations, so t7, t8 and t9 get indices 3, 4 and 5. Messages cite these
  // indices.
  s.allocations.push_back(home(7, 1, 0x58020, 64, 0, 2));
  s.allocations.push_back(home(8, 1, 0x58000, 32, 0, 1));
  s.allocations.push_back(home(9, 1, 0x58010, 16, 1));
  const auto violations = verify_schedule(s);
  // Exactly one violation: lifetimes are half-open, so t8's [0, 1) ends where t1's [1, end)
  // begins, and t9 is admitted as an alias.
  ASSERT_EQ(violations.size(), 1u) << debug_string(violations);
  EXPECT_EQ(violations[0].kind, ViolationKind::OverlappingAllocations);
  // The pair is reported lower index first. Here t1 is index 2 and t7 is index 3.
  EXPECT_EQ(violations[0].message,
            "tile 1: allocation 2 (tensor 1 at 0x58000..0x58040 live [1, end)) overlaps "
            "allocation 3 (tensor 7 at 0x58020..0x58060 live [0, 2))");
}

TEST(VerifyScheduleTest, ReportsEveryBrokenRule) {
  struct Case {
    const char* what;
    void (*corrupt)(Schedule&);
    ViolationKind kind;
    const char* fragment;
  };
  // Each row breaks one rule of `sound()`. With staging for phase 3, phase 0's transfer has no
  // buffer. At 32 bytes the buffer is smaller than the 64 moved. 0xFFFFFFF0 plus 64 bytes passes
  // the end of the 32-bit address range. The `pop_back` removes index 2, the home of the command's
  // output tensor 1.
  const Case cases[] = {
      {"staging of another phase",
       [](Schedule& s) { s.allocations[1] = staging(0, 1, 0x50000, 64, 3); },
       ViolationKind::MissingStaging,
       "phase 0: transfer of tensor 0 (64 bytes) from tile 0 to tile 1"},
      {"staging too small", [](Schedule& s) { s.allocations[1].size = 32; },
       ViolationKind::MissingStaging, "has no staging allocation"},
      {"source holds only a stale staging copy",
       [](Schedule& s) { s.allocations[0] = staging(0, 0, 0x50000, 64, 3); },
       ViolationKind::MissingSource, "phase 0: source tile 0 does not hold tensor 0"},
      {"tile beyond tile_count", [](Schedule& s) { s.tile_count = 1; },
       ViolationKind::TileOutOfRange, "tile 1 of transfer destination of tensor 0 in phase 0"},
      {"address overflow", [](Schedule& s) { s.allocations[0].address = 0xFFFFFFF0u; },
       ViolationKind::AddressOverflow, "allocation on tile 0 of tensor 0 at 0xfffffff0"},
      {"command input without address",
       [](Schedule& s) { s.phases[1].as_compute()->commands[0].inputs.push_back(TensorId{4}); },
       ViolationKind::MissingAddress, "phase 1: command \"add\" on tile 1 reads tensor 4"},
      {"command output without address", [](Schedule& s) { s.allocations.pop_back(); },
       ViolationKind::MissingAddress, "phase 1: command \"add\" on tile 1 writes tensor 1"},
  };
  for (const auto& c : cases) {
    Schedule s = sound();
    c.corrupt(s);
    const auto violations = verify_schedule(s);
    // `Contains` is used because one corruption may also raise other violations, which these rows
    // leave unchecked.
    EXPECT_THAT(violations, ::testing::Contains(::testing::AllOf(
                                Field(&ScheduleViolation::kind, c.kind),
                                Field(&ScheduleViolation::message, HasSubstr(c.fragment)))))
        << c.what << ": " << debug_string(violations);
  }
}

// tile 1 as above, with t9 wholly inside t1: an alias by default, an overlap
// in strict mode; an empty allocation shares no byte in either.
TEST(VerifyScheduleTest, StrictModeForbidsNestedAllocations) {
  Schedule s = sound();
  // t9 sits 16 bytes inside t1's 0x58000..0x58040. t10 has size 0, so it shares no byte with
  // anything.
  s.allocations.push_back(home(9, 1, 0x58010, 16, 1));
  s.allocations.push_back(home(10, 1, 0x58020, 0, 1));
  EXPECT_THAT(verify_schedule(s), IsEmpty());
  // With `aliases_from(9)`, t9 is tensor 9 at or past the first alias while t1 is below it, so the
  // nesting is admitted.
  EXPECT_THAT(verify_schedule(s, VerifyOptions::aliases_from(TensorId{9})), IsEmpty());
  // With `aliases_from(10)`, tensor 9 is no longer an alias, so its nesting in t1 is reported
  // once. The empty t10 adds nothing.
  EXPECT_THAT(verify_schedule(s, VerifyOptions::aliases_from(TensorId{10})), SizeIs(1));
  EXPECT_THAT(verify_schedule(s, VerifyOptions::strict()),
              ElementsAre(ScheduleViolation{
                  ViolationKind::OverlappingAllocations,
                  "tile 1: allocation 2 (tensor 1 at 0x58000..0x58040 live [1, end)) overlaps "
                  "allocation 3 (tensor 9 at 0x58010..0x58020 live [1, end))"}));
  // A staging buffer nested in a home is no alias under the numbering rule.
  s.allocations[3].kind = AllocationKind::exchange_staging(1);
  // Index 3 is t9, now staging for phase 1 live over [1, 2). Only a home can be an alias, so the
  // nesting is reported even under `aliases_from(9)`.
  s.allocations[3].live_until = 2;
  EXPECT_THAT(verify_schedule(s, VerifyOptions::aliases_from(TensorId{9})), SizeIs(1));
  // The options also carry the machine's defaults: 1472 tiles and a tile memory of 950272 bytes,
  // printed in decimal.
  EXPECT_EQ(debug_string(VerifyOptions::strict()),
            "VerifyOptions { aliasing: Forbidden, first_alias: TensorId(0), machine_tiles: 1472, "
            "tile_memory: 950272 }");
}

// The lowering writes every output to its home, so a staging buffer alone is
// reported, as are transfers the lowering refuses.
TEST(VerifyScheduleTest, ReportsOutputsWithoutHomeAndInvalidTransfers) {
  Schedule s = sound();
  // This removes tensor 1's home and gives it only a staging buffer at 0x50100. That lies past
  // tensor 0's staging at 0x50000..0x50040, so the missing home is the only violation.
  s.allocations.pop_back();
  s.allocations.push_back(staging(1, 1, 0x50100, 64, 0));
  EXPECT_THAT(verify_schedule(s),
              ElementsAre(ScheduleViolation{
                  ViolationKind::MissingAddress,
                  "phase 1: command \"add\" on tile 1 writes tensor 1, which has only staging "
                  "allocations there, no home"}));

  Schedule t = sound();
  auto& transfers = t.phases[0].as_exchange()->transfers;
  // This transfer goes from a tile to itself and moves zero bytes. The next line repeats the
  // original transfer to tile 1, which is a duplicate.
  transfers.push_back(Transfer{1, 1, TensorId{0}, 0});
  transfers.push_back(Transfer{0, 1, TensorId{0}, 64});
  const auto violations = verify_schedule(t);
  // `IsSupersetOf` is used because the extra transfers may raise further violations.
  EXPECT_THAT(violations,
              ::testing::IsSupersetOf(
                  {ScheduleViolation{ViolationKind::InvalidTransfer,
                                     "phase 0: transfer of tensor 0 (0 bytes) from tile 1 to tile "
                                     "1 must join two tiles and move at least one byte"},
                   ScheduleViolation{ViolationKind::DuplicateTransfer,
                                     "phase 0: tensor 0 is sent to tile 1 more than once"}}))
      << debug_string(violations);

  // One exchange moves at most 4148 words: 16592 bytes pass, one more does not.
  for (const std::uint32_t bytes : {16592u, 16593u}) {
    Schedule u = sound();
    u.phases[0].as_exchange()->transfers[0].bytes = bytes;
    const auto found = verify_schedule(u);
    const ScheduleViolation too_large{
        ViolationKind::InvalidTransfer,
        fmt::format("phase 0: transfer of tensor 0 ({} bytes) from tile 0 to tile 1 exceeds the "
                    "16592 bytes one exchange moves",
                    bytes)};
    // The size violation must appear exactly once at 16593 bytes and not at all at 16592.
    EXPECT_EQ(std::ranges::count(found, too_large), bytes > 16592 ? 1 : 0) << debug_string(found);
  }
}

// Random allocations on a few tiles against an all-pairs oracle, under every
// aliasing rule: the sweep must report exactly the overlapping live pairs
// that the rule does not admit as aliases (or, nested, as views of one
// buffer).
TEST(VerifyScheduleTest, OverlapSweepMatchesAllPairsOracle) {
  std::mt19937 rng(11);
  const VerifyOptions rules[] = {VerifyOptions{}, VerifyOptions::strict(),
                                 VerifyOptions::aliases_from(TensorId{6})};
  for (int round = 0; round < 300; ++round) {
    Schedule s;
    s.tile_count = 3;
    // Between 1 and 14 allocations, on at most three tiles.
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      const std::size_t from = rng() % 6;
      // The until value equals from plus 0 to 3, so empty lifetimes such as [2, 2) occur. About
      // one in seven allocations lives to the end.
      const std::size_t until = rng() % 7 == 0 ? LIVE_TO_END : from + rng() % 4;
      // The tensor id is the allocation's index, so ids fall on both sides of the `aliases_from`
      // threshold of 6. Twelve 16-byte address slots and sizes of 0 to 64 bytes make overlaps,
      // nestings and empty allocations frequent.
      Allocation a = home(static_cast<std::size_t>(i), static_cast<std::uint16_t>(rng() % 3),
                          0x1000 + 16 * static_cast<std::uint32_t>(rng() % 12),
                          16 * static_cast<std::uint32_t>(rng() % 5), from, until);
      // A staging allocation is staging for the phase its life starts in.
      if (rng() % 4 == 0)
        a.kind = AllocationKind::exchange_staging(from);
      s.allocations.push_back(a);
    }
    for (const VerifyOptions& rule : rules) {
      // Bytes one by one, independent of the sweep's arithmetic.
      auto shares = [](const Allocation& a, const Allocation& b) {
        for (std::uint32_t byte = a.address; byte < a.address + a.size; ++byte) {
          if (byte >= b.address && byte < b.address + b.size)
            return true;
        }
        return false;
      };
      // Each starts before the other ends; an empty lifetime [4, 4) still
      // meets [3, 5).
      auto live_together = [](const Allocation& a, const Allocation& b) {
        return a.live_from < b.live_until && b.live_from < a.live_until;
      };
      auto alias_of = [&](const Allocation& inner, const Allocation& outer) {
        // An empty allocation is never within another, so it is never an alias.
        const bool within = inner.size > 0 && [&] {
          for (std::uint32_t byte = inner.address; byte < inner.address + inner.size; ++byte) {
            if (byte < outer.address || byte >= outer.address + outer.size)
              return false;
          }
          return true;
        }();
        if (!within || rule.aliasing == Aliasing::Forbidden)
          return false;
        // Nested: views of one buffer, a home inside a home.
        if (rule.aliasing == Aliasing::Nested)
          return inner.kind.is_home() && outer.kind.is_home();
        // Under `aliases_from(6)`, an alias is a home of tensor 6 or above inside an allocation of
        // a tensor below 6. The outer allocation's kind is not checked here.
        return inner.kind.is_home() && inner.tensor.value >= 6 && outer.tensor.value < 6;
      };
      std::vector<std::pair<std::size_t, std::size_t>> expected;
      // Only pairs i < j are formed, the same order the messages use.
      for (std::size_t i = 0; i < s.allocations.size(); ++i) {
        for (std::size_t j = i + 1; j < s.allocations.size(); ++j) {
          const Allocation& a = s.allocations[i];
          const Allocation& b = s.allocations[j];
          // Under the nested rule, two views of one buffer live wherever both
          // are may share its bytes.
          const bool views = rule.aliasing == Aliasing::Nested &&
                             std::ranges::any_of(s.allocations, [&](const Allocation& c) {
                               return &c != &a && &c != &b && c.tile == a.tile &&
                                      c.live_from <= std::max(a.live_from, b.live_from) &&
                                      std::min(a.live_until, b.live_until) <= c.live_until &&
                                      alias_of(a, c) && alias_of(b, c);
                             });
          // A pair is expected when both are on one tile, live together and share a byte, neither
          // is an alias of the other, and they are not two views of one buffer.
          if (a.tile == b.tile && live_together(a, b) && shares(a, b) && !alias_of(a, b) &&
              !alias_of(b, a) && !views)
            expected.emplace_back(i, j);
        }
      }
      // "tile T: allocation I (...) overlaps allocation J (...)"
      std::vector<std::pair<std::size_t, std::size_t>> reported;
      for (const ScheduleViolation& v : verify_schedule(s, rule)) {
        if (v.kind != ViolationKind::OverlappingAllocations)
          continue;
        const std::string& m = v.message;
        // "allocation " is 11 characters and "overlaps allocation " is 20. The first `find`
        // matches the first index after "tile T: ". `stoul` reads the leading digits and stops at
        // the following space.
        const std::size_t first = m.find("allocation ") + 11;
        const std::size_t second = m.find("overlaps allocation ") + 20;
        reported.emplace_back(std::stoul(m.substr(first)), std::stoul(m.substr(second)));
      }
      // Both lists are sorted, so reporting order does not matter, but a pair reported twice still
      // makes the lists differ.
      std::ranges::sort(expected);
      std::ranges::sort(reported);
      EXPECT_EQ(reported, expected) << debug_string(rule) << debug_string(s.allocations);
    }
  }
}

}  // namespace
}  // namespace vorn
