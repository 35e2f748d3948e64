// Arbitrary schedules through the verifier and the one lowering pass on the
// k720: tile counts up to and past the board's 1,472, transfers and commands
// naming arbitrary tensors (the largest ids included), allocations with
// arbitrary addresses, sizes, lifetimes and kinds, and kernel names both real
// and made up. Any schedule must give a list of violations and a value or an
// error, never a crash or a sanitizer report; a schedule that lowers must
// lower to equal programs a second time, and the programs must cover every
// tile of the schedule. A schedule the verifier accepts with its k720
// defaults must lower: the verifier knows everything the lowering refuses
// for reasons of the schedule itself. The other lowering entries must agree
// with `lower_schedule`: the same error, or the same exchange phases,
// programs and summaries; the consuming entry must leave what it promises to
// keep.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <vorn/common/error.hpp>
#include <vorn/common/ids.hpp>
#include <vorn/common/kernels.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/lowering/exchange_lowering.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>
#include <vorn/support/debug.hpp>

#include "fuzz_input.hpp"

namespace {

using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

// Mostly tensors the allocations name, sometimes any id at all.
vorn::TensorId tensor(FuzzInput& in) {
  if ((in.u8() & 15) == 0)
    return vorn::TensorId{std::numeric_limits<std::size_t>::max() - in.below(4)};
  return vorn::TensorId{in.below(12)};
}

std::uint16_t tile(FuzzInput& in, std::uint16_t tile_count) {
  // Now and then one past the schedule's tiles.
  return static_cast<std::uint16_t>(in.below(std::uint32_t{tile_count} + 2));
}

std::size_t phase_index(FuzzInput& in, std::size_t phases) {
  switch (in.u8() & 7) {
    case 0:
      return vorn::LIVE_TO_END;
    case 1:
      return in.u64();
    default:
      return in.below(static_cast<std::uint32_t>(phases) + 2);
  }
}

std::string kernel_name(FuzzInput& in, const std::vector<vorn::kernels::KernelName>& names) {
  if ((in.u8() & 7) == 0)
    return std::string(in.below(3), static_cast<char>('a' + in.below(26)));
  return vorn::kernels::format_kernel_name(
      names[in.below(static_cast<std::uint32_t>(names.size()))]);
}

vorn::Schedule arbitrary_schedule(FuzzInput& in,
                                  const std::vector<vorn::kernels::KernelName>& names) {
  vorn::Schedule schedule;
  switch (in.u8() & 3) {
    case 0:
      schedule.tile_count = static_cast<std::uint16_t>(in.between(1472, 1480));
      break;
    default:
      schedule.tile_count = static_cast<std::uint16_t>(in.below(17));
  }
  const std::size_t phase_count = in.below(6);
  for (std::size_t p = 0; p < phase_count; ++p) {
    if (in.flag()) {
      std::vector<vorn::Transfer> transfers(in.below(6));
      for (auto& t : transfers) {
        t.source_tile = tile(in, schedule.tile_count);
        t.destination_tile = tile(in, schedule.tile_count);
        t.tensor = tensor(in);
        t.bytes = in.flag() ? in.below(4096) : in.u32();
      }
      schedule.phases.push_back(vorn::Phase::exchange(std::move(transfers)));
    } else {
      std::vector<vorn::KernelCommand> commands(in.below(5));
      for (auto& c : commands) {
        c.tile = tile(in, schedule.tile_count);
        c.output = tensor(in);
        for (std::uint32_t i = in.below(4); i > 0; --i)
          c.inputs.push_back(tensor(in));
        for (std::uint32_t i = in.below(4); i > 0; --i)
          c.arguments.push_back(in.small_or_any(64));
        c.specialization.operation = kernel_name(in, names);
        for (std::uint32_t i = in.below(3); i > 0; --i)
          c.specialization.shape.push_back(in.small_or_any(64));
        c.specialization.worker_count = in.flag() ? 6 : in.u8();
        c.specialization.role = in.flag() ? "body" : "";
        c.specialization.alignment = in.small_or_any(65);
        if (in.flag())
          c.metadata.insert_or_assign("label", "fuzz");
      }
      schedule.phases.push_back(vorn::Phase::compute(vorn::OpId{p}, std::move(commands)));
    }
  }
  std::vector<vorn::Allocation> allocations(in.below(16));
  for (auto& a : allocations) {
    a.tensor = tensor(in);
    a.tile = tile(in, schedule.tile_count);
    a.address = (in.u8() & 3) == 0 ? in.u32() : 0x50000 + 32 * in.below(0x4c00);
    a.size = in.small_or_any(4096);
    a.live_from = phase_index(in, phase_count);
    a.live_until = phase_index(in, phase_count);
    if (in.flag())
      a.kind = vorn::AllocationKind::exchange_staging(phase_index(in, phase_count));
  }
  schedule.allocations = std::move(allocations);
  // Now and then the copies every transfer needs, mostly where they belong
  // but at times about the edges the lowering refuses (past the window or the
  // tile's memory, off a word boundary), so that many schedules pass the
  // verifier and the lowering must take them.
  if (in.flag()) {
    std::uint32_t cursor = 0x50000;
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* exchange = schedule.phases[p].as_exchange();
      if (exchange == nullptr)
        continue;
      for (const vorn::Transfer& t : exchange->transfers) {
        const std::uint32_t size = t.bytes;
        const std::uint32_t sources[] = {0x58000, 0x90000, 0xE8000 - (size & 0xFFFF), 0x58002,
                                         0x100000};
        const std::uint32_t source = sources[in.below(4) == 0 ? in.below(5) : 0] +
                                     32 * static_cast<std::uint32_t>(t.tensor.value & 0xFF);
        schedule.allocations.push_back(vorn::Allocation{t.tensor, t.source_tile, source, size, 0,
                                                        vorn::LIVE_TO_END,
                                                        vorn::AllocationKind::home()});
        const std::uint32_t receive = in.below(8) == 0 ? 0x58000 - 32 * in.below(4) : cursor;
        schedule.allocations.push_back(vorn::Allocation{t.tensor, t.destination_tile, receive, size,
                                                        p, p + 1,
                                                        vorn::AllocationKind::exchange_staging(p)});
        cursor += (size + 31) / 32 * 32;
      }
    }
  }
  return schedule;
}

// The kernel commands' fields that the consuming lowering keeps.
std::vector<std::pair<std::uint16_t, vorn::TensorId>> command_places(const vorn::Schedule& s) {
  std::vector<std::pair<std::uint16_t, vorn::TensorId>> places;
  for (const auto& phase : s.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const auto& command : compute->commands)
        places.emplace_back(command.tile, command.output);
    }
  }
  return places;
}

void check_other_entries(const vorn::Schedule& schedule,
                         const vorn::Result<vorn::LoweredSchedule>& lowered,
                         const vorn::exchange::Topology& k720) {
  const auto same_programs = [&](const auto& result, const char* entry) {
    if (lowered) {
      require(result.has_value() && *result == lowered->programs,
              std::string(entry) + " gives other programs than lower_schedule");
    } else {
      require(!result.has_value() && result.error() == lowered.error(),
              std::string(entry) + " gives another answer than lower_schedule's error");
    }
  };
  same_programs(vorn::lower_tile_programs(schedule, k720), "lower_tile_programs");

  vorn::Schedule consumed = schedule;
  same_programs(vorn::lower_tile_programs(std::move(consumed), k720),
                "lower_tile_programs(Schedule&&)");
  require(consumed.allocations == schedule.allocations && consumed.layouts == schedule.layouts &&
              consumed.tile_count == schedule.tile_count &&
              command_places(consumed) == command_places(schedule),
          "lower_tile_programs(Schedule&&) changed what it keeps");
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* kept = consumed.phases[p].as_exchange();
    const auto* original = schedule.phases[p].as_exchange();
    require((kept == nullptr) == (original == nullptr) && (kept == nullptr || *kept == *original),
            "lower_tile_programs(Schedule&&) changed a transfer");
  }

  const auto summarized = vorn::lower_tile_programs_summarized(schedule, k720);
  if (lowered) {
    require(summarized.has_value() && summarized->programs == lowered->programs,
            "lower_tile_programs_summarized gives other programs than lower_schedule");
    std::vector<vorn::LoweredExchangeSummary> summaries;
    for (const auto& phase : lowered->exchanges)
      summaries.push_back(vorn::summarize_exchange(phase));
    require(summarized->exchanges == summaries,
            "lower_tile_programs_summarized gives other summaries than lower_schedule's phases");
    const auto exchanges = vorn::lower_exchanges(schedule, k720);
    require(exchanges.has_value() && *exchanges == lowered->exchanges,
            "lower_exchanges gives other phases than lower_schedule");
  } else {
    require(!summarized.has_value() && summarized.error() == lowered.error(),
            "lower_tile_programs_summarized gives another answer than lower_schedule's error");
  }

  vorn::Schedule released = schedule;
  const auto handed = vorn::lower_tile_programs_summarized(std::move(released), k720);
  require(handed.has_value() == summarized.has_value() &&
              (handed.has_value() ? *handed == *summarized : handed.error() == summarized.error()),
          "lower_tile_programs_summarized(Schedule&&) gives another answer");
  require(released.allocations == schedule.allocations && released.layouts == schedule.layouts &&
              released.phases.size() == schedule.phases.size(),
          "lower_tile_programs_summarized(Schedule&&) changed what it keeps");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<vorn::kernels::KernelName> names = vorn::kernels::every_kernel_name();
  static const vorn::exchange::Topology k720 = vorn::exchange::Topology::k720();
  FuzzInput in(data, size);
  const vorn::Schedule schedule = arbitrary_schedule(in, names);

  const auto violations = vorn::verify_schedule(schedule);
  (void)vorn::verify_schedule(schedule, vorn::VerifyOptions::strict());

  auto lowered = vorn::lower_schedule(schedule, k720);
  if (violations.empty() && !lowered) {
    vorn::fuzz::fail("verify_schedule accepts a schedule the k720 lowering refuses: " +
                     lowered.error().display() + " for " + vorn::debug_string(schedule));
  }
  check_other_entries(schedule, lowered, k720);
  if (!lowered)
    return 0;
  require(lowered->programs.size() == schedule.tile_count,
          "lowering gave a program count other than the schedule's tile count");
  auto again = vorn::lower_schedule(schedule, k720);
  require(again.has_value() && *again == *lowered, "lowering the same schedule twice differs");
  if (schedule.tile_count <= 16)
    (void)vorn::debug_string(*lowered);
  return 0;
}
