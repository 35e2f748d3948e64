/*
 * Tests the `Schedule` value type and the `Metadata` flat map. `sample_schedule` builds one small
 * schedule with an exchange phase followed by a compute phase. The schedule tests copy it, change
 * one field at a time and compare the result against a fresh build, so every field must count in
 * equality and copies must be deep. Other tests check the `AllocationKind` variants and the debug
 * rendering. The `Metadata` tests drive seeded random operations against `std::map` as an oracle,
 * then check initializer-list duplicates and that copies sharing storage stay independent.
 */
#include "vorn/schedule/schedule.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace vorn {
namespace {

// Each call builds an equal, fresh value, so a new call can stand for the untouched original. The
// mutations below index into this layout: `phases[1]` is the compute phase and `allocations[1]`
// the staging buffer. Reordering it would make their `as_compute()` and `as_exchange()`
// dereferences miss.
Schedule sample_schedule() {
  Schedule s;
  s.tile_count = 4;
  s.layouts.push_back(Layout{TensorId{0}, {0, 1}, Sharding::Rows, 16});
  s.phases.push_back(Phase::exchange({Transfer{1, 2, TensorId{0}, 64}}));
  KernelCommand c;
  c.tile = 2;
  c.output = TensorId{1};
  c.inputs = {TensorId{0}, TensorId{0}};
  c.arguments = {12, 2, 0};
  c.specialization = SpecializationKey{"copy_u64", {12, 16}, 6, "body", 16};
  c.metadata = {{"wave", "0"}, {"label", "copy block"}};
  s.phases.push_back(Phase::compute(OpId{1}, {c}));
  // The first allocation passes `{}` as its kind, which is home, as `AllocationKind{}.is_home()`
  // checks below. The second is staging for phase 0, live over [0, 1).
  s.allocations.push_back(Allocation{TensorId{0}, 1, 0x58000, 64, 0, LIVE_TO_END, {}});
  s.allocations.push_back(
      Allocation{TensorId{0}, 2, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)});
  // `peak_sram` is keyed by tile, and the rendering test expects these values printed in decimal.
  s.peak_sram = {{1, 0x8040}, {2, 64}};
  return s;
}

TEST(ScheduleTest, CopiesCompareEqualAndEveryFieldCounts) {
  const Schedule base = sample_schedule();
  EXPECT_EQ(sample_schedule(), base);
  Schedule copy = base;
  EXPECT_EQ(copy, base);

  using Mutation = void (*)(Schedule&);
  // Each mutation changes one field in a different part of the schedule. A field left out of
  // `operator==` would make its `EXPECT_NE` fail, and the failure message names the mutation's
  // index. `peak_sram[3]` adds a new key rather than changing an existing one.
  const Mutation mutations[] = {
      [](Schedule& s) {
        // "wave" already holds "0", so this replaces the value rather than adding an entry.
        s.phases[1].as_compute()->commands[0].metadata.insert_or_assign("wave", "1");
      },
      [](Schedule& s) { s.phases[1].as_compute()->commands[0].arguments[2] = 1; },
      [](Schedule& s) { s.phases[1].as_compute()->commands[0].specialization.role = "tail"; },
      [](Schedule& s) { s.phases[0].as_exchange()->transfers[0].bytes = 65; },
      [](Schedule& s) { s.allocations[1].kind = AllocationKind::exchange_staging(1); },
      [](Schedule& s) { s.allocations[0].live_until = 9; },
      [](Schedule& s) { s.layouts[0].sharding = Sharding::Columns; },
      [](Schedule& s) { s.peak_sram[3] = 1; },
      [](Schedule& s) { s.tile_count = 5; },
      [](Schedule& s) { s.phases[1].as_compute()->op = OpId{2}; },
  };
  for (std::size_t i = 0; i < std::size(mutations); ++i) {
    Schedule changed = base;
    mutations[i](changed);
    EXPECT_NE(changed, base) << "mutation " << i;
    // A deep copy: changing the copy never reaches the original.
    EXPECT_EQ(base, sample_schedule());
  }
}

TEST(ScheduleTest, AllocationKinds) {
  EXPECT_EQ(AllocationKind::home(), AllocationKind::home());
  EXPECT_NE(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(4));
  EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::home());
  EXPECT_TRUE(AllocationKind{}.is_home());
  EXPECT_EQ(AllocationKind::exchange_staging(3).as_staging()->phase, 3u);
}

TEST(ScheduleTest, DebugRenderingNamesEveryField) {
  EXPECT_EQ(debug_string(Transfer{1, 2, TensorId{0}, 64}),
            "Transfer { source_tile: 1, destination_tile: 2, tensor: TensorId(0), bytes: 64 }");
  EXPECT_EQ(debug_string(AllocationKind::home()), "Home");
  EXPECT_EQ(debug_string(AllocationKind::exchange_staging(3)), "ExchangeStaging { phase: 3 }");
  EXPECT_EQ(debug_string(Phase::exchange({})), "Exchange { transfers: [] }");
  // Addresses and SRAM figures render in decimal, so 0x50000 appears as 327680. Metadata renders
  // in key order, "label" before "wave", even though "wave" was given first.
  const std::string rendered = debug_string(sample_schedule());
  for (const char* part : {
           "Schedule { layouts: [Layout { tensor: TensorId(0), tiles: [0, 1], sharding: Rows, "
           "alignment: 16 }]",
           "Compute { op: OpId(1), commands: [KernelCommand { tile: 2, output: TensorId(1), "
           "inputs: [TensorId(0), TensorId(0)], arguments: [12, 2, 0], specialization: "
           "SpecializationKey { operation: \"copy_u64\", shape: [12, 16], worker_count: 6, role: "
           "\"body\", alignment: 16 }, metadata: {\"label\": \"copy block\", \"wave\": \"0\"} }] }",
           "Allocation { tensor: TensorId(0), tile: 2, address: 327680, size: 64, live_from: 0, "
           "live_until: 1, kind: ExchangeStaging { phase: 0 } }",
           "tile_count: 4, peak_sram: {1: 32832, 2: 64} }",
       }) {
    EXPECT_THAT(rendered, ::testing::HasSubstr(part));
  }
}

// The flat map must behave exactly like an ordered map whatever the insertion
// order: compare it with std::map over random operations.
TEST(MetadataTest, BehavesLikeAnOrderedMap) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Metadata flat;
    std::map<std::string, std::string> oracle;
    for (int op = 0; op < 40; ++op) {
      // There are only twelve distinct keys, so inserts and erases hit existing entries often.
      // Keys compare as strings, so "k10" sorts before "k2" in both maps.
      std::string key = "k" + std::to_string(rng() % 12);
      switch (rng() % 3) {
        case 0:
        case 1: {
          std::string value = std::to_string(rng() % 100);
          flat.insert_or_assign(key, value);
          oracle.insert_or_assign(key, value);
          break;
        }
        case 2:
          // `Metadata::erase` returns whether a key was removed, while `std::map::erase` returns a
          // count of 0 or 1.
          EXPECT_EQ(flat.erase(key), oracle.erase(key) == 1);
          break;
      }
      ASSERT_EQ(flat.size(), oracle.size());
      // `std::equal` walks both sequences in step, so iteration order must match as well as the
      // contents.
      EXPECT_TRUE(std::equal(
          flat.begin(), flat.end(), oracle.begin(), oracle.end(),
          [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
      // The probe is drawn separately from the edited key, so lookups of absent keys are covered
      // too.
      const std::string probe = "k" + std::to_string(rng() % 12);
      const auto found = flat.find(probe);
      auto it = oracle.find(probe);
      ASSERT_EQ(found.has_value(), it != oracle.end());
      if (found) {
        EXPECT_EQ(*found, it->second);
      }
    }
  }
}

TEST(MetadataTest, InitializerListSortsAndLaterDuplicatesWin) {
  // The later "wave" replaces the earlier one, leaving two entries. "label" comes first because it
  // sorts before "wave".
  Metadata m{{"wave", "0"}, {"label", "a"}, {"wave", "2"}};
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "label");
  EXPECT_EQ(*m.find("wave"), "2");
  EXPECT_EQ(m, (Metadata{{"label", "a"}, {"wave", "2"}}));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Copies share their entries until one changes; a change never reaches the
// other copy, whichever side makes it.
TEST(MetadataTest, CopiesAreIndependentValues) {
  Metadata original{{"label", "block"}, {"wave", "0"}};
  Metadata copy = original;
  // Equal data pointers show that the copy reads the original's bytes until one of the two is
  // written.
  EXPECT_EQ(copy.find("label")->data(), original.find("label")->data());  // shared storage
  copy.insert_or_assign("wave", "1");
  EXPECT_EQ(*original.find("wave"), "0");
  EXPECT_EQ(*copy.find("wave"), "1");
  Metadata third = original;
  // `third` was copied before this erase, so it must still hold both entries.
  EXPECT_TRUE(original.erase("label"));
  EXPECT_EQ(third, (Metadata{{"label", "block"}, {"wave", "0"}}));
  EXPECT_EQ(original, (Metadata{{"wave", "0"}}));
  EXPECT_TRUE(original.erase("wave"));
  // Erasing the last entry yields a map equal to a default-constructed one.
  EXPECT_EQ(original, Metadata{});
  EXPECT_TRUE(original.empty());
  EXPECT_FALSE(Metadata{}.erase("wave"));
}

}  // namespace
}  // namespace vorn
