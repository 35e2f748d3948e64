// The subcommands of vornc as records, and the one driver that runs them.
//
// A command is a `CommandDefinition`: its name and description, which of the
// shared flags it takes (in its own words), how it registers its own flags,
// checks them, plans, summarises, emulates and describes its workload in
// JSON. `make_command` turns a definition into a `Command` the driver can
// hold beside the others; `commands()` lists them in the order the usage
// errors name them. Adding a command is one definition and one entry there.
//
// The driver (`run_vornc`) registers every command with its shared flags,
// parses, and for the command given runs the same steps for all:
//   1. usage checks, each a one-line error and exit 2 before any work: a
//      `--tile` below `--tiles`, the command's own `check`, then a data range
//      the tiles can hold;
//   2. `plan` (which prints the library's error itself: exit 1);
//   3. verify and lower for k720 (violations or the lowering error: exit 1);
//   4. the summary: `head`, the schedule's own lines, `tail`;
//   5. with `--image`, the program image (exit 1 when the plan has no image
//      tensors or the file cannot be written); with `--emulate`, `emulate`
//      and one line per check (most commands have one, "emulation check")
//      in the form of `vorn::emulator::describe`; exit 1 when it fails or a
//      check is not within bound;
//   6. print the summary, write the pictures and the JSON document (a file
//      that cannot be written: exit 1).
// A command line that names no registered command is a usage error naming
// them all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <vorn/common/machine.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>
#include <vorn/support/events.hpp>

#include "json.hpp"
#include "pictures.hpp"
#include "shared.hpp"
#include "summary.hpp"

#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/bounded_errors.hpp>
#include <vorn/emulator/error.hpp>
#include <vorn/emulator/image.hpp>
#include <vorn/emulator/layout.hpp>
#include <vorn/emulator/run.hpp>
#endif

namespace vornc {

// Which shared flags a command takes, described in its own words. Every
// command that plans takes --tiles, --json and the picture flags.
struct SharedFlags {
  std::string_view tiles;              // --tiles: what it is for; empty: no shared flags
  std::uint16_t default_tiles = 1472;  // --tiles when not given
  std::string_view emulate;            // --emulate; empty: no --emulate and no --seed
  std::string_view seed;               // --seed
  std::string_view data_base;          // --data-base; empty: no data-range flags
  std::string_view data_limit;         // --data-limit
  std::uint32_t data_alignment = 8;    // --data-base must be a multiple of it
};

// What the shared flags parse into. A command that does not take a flag sees
// its default.
struct SharedArgs {
  std::uint16_t tiles = 1472;                                          // --tiles
  std::uint32_t data_base = 0xa0000;                                   // --data-base
  std::uint32_t data_limit = vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT;  // --data-limit
  bool emulate = false;                                                // --emulate
  std::uint64_t seed = 1;                                              // --seed
  std::uint32_t threads = 0;  // --threads: host threads of the emulator; 0 one per core
  std::string image_path;     // --image; empty for none
  std::string json_path;      // --json; empty for none
  PictureArgs pictures;       // --report, --trace, --tile, --trace-all-tiles
};

#ifdef VORNC_WITH_EMULATOR
// One check of an emulation: its summary label and what it found.
struct LabelledCheck {
  std::string label;  // "emulation check" for a command's one check
  vorn::emulator::BoundedErrors errors;
};

// An emulation's checks of the command's output, most often one.
using Check = vorn::emulator::EmulationResult<std::vector<LabelledCheck>>;

using Tensor = vorn::emulator::ImageTensor;
using Encoding = vorn::emulator::ElementEncoding;

// An image tensor the programs read, without values of its own.
template <class Placements>
Tensor input_tensor(std::string name, Encoding encoding, const Placements& placements) {
  return Tensor{std::move(name), vorn::emulator::ImageTensorRole::Input, encoding, placements,
                std::nullopt};
}

// An image tensor the programs write.
template <class Placements>
Tensor output_tensor(std::string name, Encoding encoding, const Placements& placements) {
  return Tensor{std::move(name), vorn::emulator::ImageTensorRole::Output, encoding, placements,
                std::nullopt};
}

// The check of a report, or its error.
template <class Report>
Check check_of(vorn::emulator::EmulationResult<Report>&& report) {
  if (!report)
    return std::unexpected(std::move(report).error());
  return std::vector<LabelledCheck>{{"emulation check", report->check}};
}
#endif

// One subcommand: `Args` holds what its own flags parse into, `Plan` what it
// planned. Every function but `schedule` may be left out.
template <class Args, class Plan>
struct CommandDefinition {
  std::string_view name;         // as given after `vornc`
  std::string_view description;  // its line in --help
  SharedFlags shared;            // the shared flags it takes
  // Registers its own flags on its subcommand, bound to `args`.
  void (*add_flags)(CLI::App& app, Args& args) = nullptr;
  // A usage error in the parsed flags, if any.
  std::optional<std::string> (*check)(const Args& args, const SharedArgs& shared) = nullptr;
  // The plan; nothing after printing why.
  std::optional<Plan> (*plan)(const Args& args, const SharedArgs& shared) = nullptr;
  // The schedule `plan` holds. Unless the JSON document or a picture needs
  // them, the lowering releases its kernel commands and transfers.
  vorn::Schedule& (*schedule)(Plan& plan) = nullptr;
  // How to verify it; the verifier's defaults when left out.
  vorn::VerifyOptions (*verify)(const Args& args) = nullptr;
  // The summary's title.
  std::string (*title)(const Args& args, const SharedArgs& shared, const Plan& plan) = nullptr;
  // The summary lines before the schedule's own.
  std::vector<SummaryLine> (*head)(const Args& args, const Plan& plan) = nullptr;
  // Whether the schedule's lines list every exchange phase; never when left
  // out.
  bool (*list_exchange_phases)(const Args& args) = nullptr;
  // Adds to the lines after the schedule's own; false after printing why.
  bool (*tail)(const Args& args, const SharedArgs& shared, const Plan& plan, const Lowered& lowered,
               std::vector<SummaryLine>& lines) = nullptr;
#ifdef VORNC_WITH_EMULATOR
  // Runs the lowered programs with random data from `seed` and checks the
  // output; needs `shared.emulate` wording.
  Check (*emulate)(const Args& args, const Plan& plan, const Lowered& lowered, std::uint64_t seed,
                   const vorn::emulator::RunOptions& run) = nullptr;
  // The named inputs and outputs a program image of the plan holds (--image,
  // with the `shared.emulate` wording); nothing after printing why the plan
  // has none.
  std::optional<std::vector<vorn::emulator::ImageTensor>> (*image_tensors)(
      const Args& args, const Plan& plan) = nullptr;
#endif
  // The "workload" record of the JSON document.
  nlohmann::ordered_json (*workload)(const Args& args, const SharedArgs& shared,
                                     const Plan& plan) = nullptr;
};

// A command registered on its subcommand: its usage check and its run.
struct BoundCommand {
  std::function<std::optional<std::string>(const SharedArgs&)> check;
  std::function<int(const SharedArgs&)> run;
};

// A command as the driver holds it, whatever its arguments and plan.
struct Command {
  std::string name;
  std::string description;
  SharedFlags shared;
  // Registers the command's own flags on `app` and returns it bound to them.
  std::function<BoundCommand(CLI::App& app)> bind;
};

#ifdef VORNC_WITH_EMULATOR
// Step 5: appends the checks' lines and gives the exit status they call for
// (0 all within bound, 1 any beyond); nothing when the emulation failed,
// after printing why.
std::optional<int> emulation_line(const Check& check, std::vector<SummaryLine>& lines);

// While installed, prints "emulating: phase {n} of {total} ({s} s)" on stderr
// every few seconds once an emulation has run for a few seconds, from the
// emulator's "phase run" events; short runs print nothing.
vorn::EventSink emulation_progress();
#else
// Step 5 in a vornc built without the emulator: says so; exit status 1.
int built_without_emulator();
#endif

#ifdef VORNC_WITH_EMULATOR
// Writes the lowered programs and `tensors` as a program image to `path` and
// appends its "image" line; false after printing why it could not.
[[nodiscard]] bool write_image(const std::string& path,
                               std::span<const vorn::emulator::ImageTensor> tensors,
                               const Lowered& lowered, std::vector<SummaryLine>& lines);
#endif

// Step 6: prints the summary and writes the pictures and, with a path, the
// JSON document with the `workload` record; false when a file could not be
// written.
[[nodiscard]] bool finish_run(const std::string& title, std::span<const SummaryLine> lines,
                              const vorn::Schedule& schedule, const Lowered& lowered,
                              const PictureArgs& pictures, const std::string& json_path,
                              const std::function<nlohmann::ordered_json()>& workload);

// Steps 2 to 6 above for one command.
template <class Args, class Plan>
int run_command(const CommandDefinition<Args, Plan>& command, const Args& args,
                const SharedArgs& shared) {
  std::optional<Plan> plan = command.plan(args, shared);
  if (!plan)
    return 1;
  vorn::Schedule& schedule = command.schedule(*plan);
  const bool keep_schedule = !shared.json_path.empty() || shared.pictures.wanted();
  const PhaseCounts counts = count_phases(schedule);
  const auto lowered = verify_and_lower(
      schedule, command.verify ? command.verify(args) : vorn::VerifyOptions{}, keep_schedule);
  if (!lowered)
    return 1;
  std::vector<SummaryLine> lines;
  if (command.head)
    lines = command.head(args, *plan);
  auto rest =
      schedule_lines(schedule, counts, lowered->summaries, lowered->schedule.programs,
                     command.list_exchange_phases != nullptr && command.list_exchange_phases(args));
  lines.insert(lines.end(), rest.begin(), rest.end());
  // The programs now hold every launch and exchange word; only the JSON
  // document and the pictures read the schedule's own commands again, and
  // without them the lowering has already released them.
  if (command.tail && !command.tail(args, shared, *plan, *lowered, lines))
    return 1;
    // The image before the emulation: a plan without one is refused before a
    // long run, and the file does not depend on the run.
#ifdef VORNC_WITH_EMULATOR
  if (!shared.image_path.empty()) {
    const auto tensors = command.image_tensors ? command.image_tensors(args, *plan) : std::nullopt;
    if (!tensors || !write_image(shared.image_path, *tensors, *lowered, lines))
      return 1;
  }
#endif
  int status = 0;
  if (shared.emulate) {
#ifdef VORNC_WITH_EMULATOR
    const vorn::ScopedEventSink progress(emulation_progress());
    const Check check = command.emulate(args, *plan, *lowered, shared.seed,
                                        vorn::emulator::RunOptions{shared.threads});
    const auto emulated = emulation_line(check, lines);
    if (!emulated)
      return 1;
    status = *emulated;
#else
    return built_without_emulator();
#endif
  }
  const std::string title = command.title(args, shared, *plan);
  return finish_run(title, lines, schedule, *lowered, shared.pictures, shared.json_path,
                    [&] { return command.workload(args, shared, *plan); })
             ? status
             : 1;
}

// The record the driver holds for `command`.
template <class Args, class Plan>
Command make_command(const CommandDefinition<Args, Plan>& command) {
  return Command{std::string(command.name), std::string(command.description), command.shared,
                 [command](CLI::App& app) {
                   auto args = std::make_shared<Args>();
                   if (command.add_flags)
                     command.add_flags(app, *args);
                   return BoundCommand{
                       [command, args](const SharedArgs& shared) -> std::optional<std::string> {
                         return command.check ? command.check(*args, shared) : std::nullopt;
                       },
                       [command, args](const SharedArgs& shared) {
                         return run_command(command, *args, shared);
                       }};
                 }};
}

// Every command, in the order usage errors name them.
std::vector<Command> commands();

// Parses the command line and runs the command it names; the exit status.
int run_vornc(int argc, char** argv, std::span<const Command> commands);

// The commands' definitions, one per file.
Command encoder_command();
Command gemm_command();
Command linear_command();
Command ffn_command();
Command layer_norm_command();
Command attention_command();
Command mlp_command();
Command onnx_command();
// `vornc run IMAGE`: loads a program image and runs it on the emulator.
Command image_run_command();

}  // namespace vornc
