// The schedule verifier on planner schedules: each fault the GEMM tests rely
// on it to catch, in an otherwise sound plan, and the planner's alias rule.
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

// Each case breaks one invariant of an otherwise sound plan; the verifier, with
// the GEMM alias rule, names it.
TEST(ScheduleInvariantsTest, ReportsEachBrokenInvariant) {
  ASSERT_THAT(plan_violations(small_plan()), IsEmpty());
  struct Case {
    const char* name;
    std::function<void(BlockedGemmPlan&)> fault;
    ViolationKind kind;
    const char* report;
  };
  const ViolationKind overlap = ViolationKind::OverlappingAllocations;
  const ViolationKind unstaged = ViolationKind::MissingStaging;
  const char* no_staging =
      "phase 0: transfer of tensor 4 (2048 bytes) from tile 0 to tile 1 has "
      "no staging allocation";
  const Case cases[] = {
      {"staging buffers overlap", [](auto& p) { p.schedule.allocations[10].address = 0x50100; },
       overlap, "tile 1: allocation 10 (tensor 2 at 0x50100..0x50280"},
      {"staging missing",
       [](auto& p) { p.schedule.allocations.erase(p.schedule.allocations.begin() + 11); }, unstaged,
       no_staging},
      {"staging of another phase",
       [](auto& p) { p.schedule.allocations[11].kind = AllocationKind::exchange_staging(1); },
       unstaged, no_staging},
      {"staging too small", [](auto& p) { p.schedule.allocations[11].size = 2047; }, unstaged,
       no_staging},
      {"staging dead before its exchange",
       [](auto& p) { p.schedule.allocations[11].live_until = 0; }, unstaged, no_staging},
      {"transfer to itself",
       [](auto& p) { p.schedule.phases[0].as_exchange()->transfers[0].destination_tile = 0; },
       ViolationKind::InvalidTransfer, "from tile 0 to tile 0 must join two tiles"},
      {"empty transfer",
       [](auto& p) { p.schedule.phases[0].as_exchange()->transfers[0].bytes = 0; },
       ViolationKind::InvalidTransfer, "transfer of tensor 2 (0 bytes) from tile 0 to tile 1"},
      {"transfer sent twice",
       [](auto& p) {
         auto& transfers = p.schedule.phases[0].as_exchange()->transfers;
         transfers.push_back(transfers[0]);
       },
       ViolationKind::DuplicateTransfer, "phase 0: tensor 2 is sent to tile 1 more than once"},
      {"source does not hold the tensor",
       [](auto& p) { p.schedule.phases[0].as_exchange()->transfers[0].tensor = TensorId{3}; },
       ViolationKind::MissingSource, "phase 0: source tile 0 does not hold tensor 3"},
      {"input neither staged nor home",
       [](auto& p) { p.schedule.phases[1].as_compute()->commands[1].inputs[0] = TensorId{0}; },
       ViolationKind::MissingAddress, "on tile 1 reads tensor 0, which has no live staging"},
      {"output without any allocation",
       [](auto& p) { p.schedule.phases[1].as_compute()->commands[0].output = TensorId{9}; },
       ViolationKind::MissingAddress, "on tile 0 writes tensor 9, which has no allocation there"},
      {"output with only a staging buffer",
       [](auto& p) { p.schedule.phases[1].as_compute()->commands[1].output = TensorId{4}; },
       ViolationKind::MissingAddress,
       "on tile 1 writes tensor 4, which has only staging allocations there, no home"},
      {"two resident blocks on the same bytes",
       [](auto& p) { p.schedule.allocations[2].address = p.schedule.allocations[0].address; },
       overlap, "tile 0: allocation 0 (tensor 0 at 0xa0000..0xa0180 live [0, end)) overlaps"},
      {"allocation beyond the tile count", [](auto& p) { p.schedule.allocations[0].tile = 2; },
       ViolationKind::TileOutOfRange, "tile 2 of allocation of tensor 0"},
      {"address beyond 32 bits", [](auto& p) { p.schedule.allocations[0].address = 0xffffff00; },
       ViolationKind::AddressOverflow, "ends beyond 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedGemmPlan plan = small_plan();
    c.fault(plan);
    const auto violations = verify_schedule(
        plan.schedule,
        VerifyOptions::aliases_from(TensorId{gemm_test::evacuation_tensor_base(plan)}));
    EXPECT_THAT(violations,
                ::testing::Contains(::testing::AllOf(
                    ::testing::Field(&ScheduleViolation::kind, c.kind),
                    ::testing::Field(&ScheduleViolation::message, HasSubstr(c.report)))))
        << debug_string(violations);
  }
}

TEST(ScheduleInvariantsTest, AliasRuleIsTheCallersChoice) {
  // Two left blocks on the same bytes: any allocation lying wholly inside
  // another passes the default rule; the GEMM rule allows only evacuation
  // chunks, and the strict rule nothing, so the plan's own chunks fail it.
  BlockedGemmPlan plan = small_plan();
  plan.schedule.allocations[2].address = plan.schedule.allocations[0].address;
  EXPECT_THAT(verify_schedule(plan.schedule), IsEmpty());
  EXPECT_THAT(plan_violations(plan), Not(IsEmpty()));
  EXPECT_THAT(verify_schedule(small_plan().schedule, VerifyOptions::strict()),
              ::testing::Contains(::testing::Field(&ScheduleViolation::kind,
                                                   ViolationKind::OverlappingAllocations)));

  // A chunk that does not lie wholly inside its output block is no alias.
  BlockedGemmPlan shifted = small_plan();
  shifted.schedule.allocations[16].address += 8;
  EXPECT_THAT(plan_violations(shifted), ::testing::Contains(HasSubstr("overlaps allocation 16")));
}

}  // namespace
}  // namespace vorn
