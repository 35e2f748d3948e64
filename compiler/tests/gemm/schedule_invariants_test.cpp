// The schedule-invariant oracle must itself catch the faults it exists for;
// each case breaks one thing in an otherwise sound plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "gemm_test_support.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using gemm_test::config;
using gemm_test::plan_violations;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// FP32 24 × 16 × 64 on two tiles. Allocation 10 stages left block 2 on tile 1
// for exchange phase 0 at 0x50000 (384 bytes); allocation 11 stages right
// block 4 right behind it at 0x50180; phase 1 is the first GEMM phase.
BlockedGemmPlan small_plan() {
  auto plan = plan_blocked_gemm(config(24, 16, 64, 64, 8, 12, 2));
  EXPECT_THAT(plan, testing::Succeeded());
  return *plan;
}

TEST(ScheduleInvariantsTest, ReportsEachBrokenInvariant) {
  ASSERT_THAT(plan_violations(small_plan()), IsEmpty());
  struct Case {
    const char* name;
    std::function<void(BlockedGemmPlan&)> fault;
    const char* report;
  };
  const Case cases[] = {
      {"staging buffers overlap", [](auto& p) { p.schedule.allocations[10].address = 0x50100; },
       "overlaps tensor"},
      {"staging missing",
       [](auto& p) { p.schedule.allocations.erase(p.schedule.allocations.begin() + 11); },
       "no staging of tensor 4 on tile 1"},
      {"staging of another phase",
       [](auto& p) { p.schedule.allocations[11].kind = AllocationKind::exchange_staging(1); },
       "no staging of tensor 4 on tile 1"},
      {"staging too small", [](auto& p) { p.schedule.allocations[11].size = 2047; },
       "no staging of tensor 4 on tile 1"},
      {"staging dead before its exchange",
       [](auto& p) { p.schedule.allocations[11].live_until = 0; },
       "no staging of tensor 4 on tile 1"},
      {"transfer to itself",
       [](auto& p) { p.schedule.phases[0].as_exchange()->transfers[0].destination_tile = 0; },
       "from tile 0 to tile 0"},
      {"transfer sent twice",
       [](auto& p) {
         auto& transfers = p.schedule.phases[0].as_exchange()->transfers;
         transfers.push_back(transfers[0]);
       },
       "tensor 2 sent twice to tile 1"},
      {"source does not hold the tensor",
       [](auto& p) { p.schedule.phases[0].as_exchange()->transfers[0].tensor = TensorId{3}; },
       "source tile 0 does not hold tensor 3"},
      {"input neither staged nor home",
       [](auto& p) { p.schedule.phases[1].as_compute()->commands[1].inputs[0] = TensorId{0}; },
       "input tensor 0 is neither staged nor home on tile 1"},
      {"output without a home",
       [](auto& p) { p.schedule.phases[1].as_compute()->commands[0].output = TensorId{9}; },
       "output tensor 9 has no home on tile 0"},
      {"two resident blocks on the same bytes",
       [](auto& p) { p.schedule.allocations[2].address = p.schedule.allocations[0].address; },
       "overlaps tensor"},
      {"allocation beyond the tile count", [](auto& p) { p.schedule.allocations[0].tile = 2; },
       "is on tile 2 of 2"},
      {"address beyond 32 bits", [](auto& p) { p.schedule.allocations[0].address = 0xffffff00; },
       "passes 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedGemmPlan plan = small_plan();
    c.fault(plan);
    EXPECT_THAT(plan_violations(plan), ::testing::Contains(HasSubstr(c.report)));
  }
}

TEST(ScheduleInvariantsTest, AliasRuleIsTheCallersChoice) {
  // Two left blocks on the same bytes: any home lying wholly inside another
  // passes the default rule; the GEMM rule allows only evacuation chunks.
  BlockedGemmPlan plan = small_plan();
  plan.schedule.allocations[2].address = plan.schedule.allocations[0].address;
  EXPECT_THAT(testing::schedule_invariant_violations(plan.schedule), IsEmpty());
  EXPECT_THAT(plan_violations(plan), Not(IsEmpty()));

  // A chunk that does not lie wholly inside its output block is no alias.
  BlockedGemmPlan shifted = small_plan();
  shifted.schedule.allocations[16].address += 8;
  EXPECT_THAT(plan_violations(shifted), ::testing::Contains(HasSubstr("overlaps tensor")));
}

}  // namespace
}  // namespace vorn
