/*
 * Builds one CLI11 subcommand per Command, runs the parsed one and holds the helpers the commands
 * share to finish a run. Each Registered entry binds a command's own flags, plus the shared flags
 * its SharedFlags texts ask for, to fields CLI11 writes during parsing. After the parse,
 * usage_problem checks the one parsed entry and its bound run receives the shared arguments. With
 * the emulator built in, the helpers throttle progress lines, turn checks into summary lines and
 * write program images. finish_run prints the summary, then the pictures, then the JSON.
 */
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <vorn/common/machine.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/support/events.hpp>
#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator/bounded_errors.hpp>
#include <vorn/emulator/image.hpp>
#endif

#include "command.hpp"
#include "flags.hpp"

namespace vornc {

namespace {

// "a, b or c": the commands as the usage errors name them.
std::string command_list(std::span<const Command> commands) {
  // For "a", "b", "c": i = 1 adds ", " (2 is not 3) and i = 2 adds " or " (3 is 3), giving "a, b
  // or c". One command gives just its name; two give "a or b".
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0)
      out += i + 1 == commands.size() ? " or " : ", ";
    out += commands[i].name;
  }
  return out;
}

// A command on its subcommand, with the shared flags it parsed.
struct Registered {
  CLI::App* app = nullptr;
  // CLI11 writes the parsed shared flags into this field, so the entry must not move once its
  // flags are added.
  SharedArgs shared;
  BoundCommand bound;
};

// Registers the shared flags `flags` names on `app`, bound to `args`.
void add_shared_flags(CLI::App& app, const SharedFlags& flags, SharedArgs& args) {
  // An empty tiles text means the command takes no shared flags at all, not even --json, the
  // pictures or --emulate.
  if (flags.tiles.empty())
    return;
  // Stored before the flag is added, so a run without --tiles keeps the command's default.
  args.tiles = flags.default_tiles;
  add_number(app, "--tiles", args.tiles, std::string(flags.tiles), 1,
             vorn::exchange::K720_TILE_COUNT);
  // usage_problem tests the same condition, so the data range is only checked for commands that
  // register it.
  if (!flags.data_base.empty()) {
    add_number(app, "--data-base", args.data_base, std::string(flags.data_base), 0);
    add_number(app, "--data-limit", args.data_limit, std::string(flags.data_limit), 1,
               vorn::VORN21_ORDINARY_HIGH_MEMORY_LIMIT);
  }
  add_output_file(app, "--json", args.json_path, "write the schedule and programs as JSON");
  add_picture_options(&app, args.pictures);
  // --seed, --threads and --image exist only when the command offers --emulate.
  if (!flags.emulate.empty()) {
    add_switch(app, "--emulate", args.emulate, std::string(flags.emulate));
    add_number(app, "--seed", args.seed, std::string(flags.seed), 0);
    add_number(app, "--threads", args.threads,
               "host threads the emulator runs a phase's tiles on (0: one per core); results "
               "are the same for every count",
               0, 1024);
#ifdef VORNC_WITH_EMULATOR
    add_output_file(app, "--image", args.image_path,
                    "write the lowered programs and the named inputs and outputs as a program "
                    "image (run it with vornc run)");
#endif
  }
}

// Step 1: the usage checks of a parsed command, in order.
std::optional<std::string> usage_problem(const Command& command, const Registered& registered) {
  const SharedArgs& shared = registered.shared;
  // A --tile SRAM map needs a tile the schedule spans.
  if (shared.pictures.tile && *shared.pictures.tile >= shared.tiles)
    return fmt::format("--tile ({}) must be below --tiles ({})", *shared.pictures.tile,
                       shared.tiles);
  if (auto problem = registered.bound.check(shared))
    return problem;
  if (!command.shared.data_base.empty())
    return data_range_error(shared.data_base, shared.data_limit, command.shared.data_alignment);
  return std::nullopt;
}

}  // namespace

std::vector<Command> commands() {
  // The order here is the order command_list names them in usage errors, and run_vornc matches
  // commands to Registered entries by index.
  return {encoder_command(), gemm_command(),       linear_command(),
          ffn_command(),     layer_norm_command(), attention_command(),
          mlp_command(),     onnx_command(),       image_run_command()};
}

#ifdef VORNC_WITH_EMULATOR
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto QUIET = std::chrono::seconds(3);  // runs shorter than this print nothing
constexpr auto EVERY = std::chrono::seconds(3);  // between two progress lines

struct ProgressState {
  Clock::time_point start;  // when the emulation began
  Clock::time_point next;   // the earliest time of the next line
};

}  // namespace

// The first line comes only after QUIET has passed; later ones come at least EVERY apart, so a run
// shorter than 3 s prints nothing. The shared state lets every copy of the sink keep the same
// schedule.
vorn::EventSink emulation_progress() {
  const Clock::time_point start = Clock::now();
  auto state = std::make_shared<ProgressState>(ProgressState{start, start + QUIET});
  return [state](const vorn::Event& event) {
    if (event.target != "vorn_emulator" || event.message != "phase run")
      return;
    const Clock::time_point now = Clock::now();
    if (now < state->next)
      return;
    state->next = now + EVERY;
    // The phase field counts from 0, so the line prints phase + 1, as in "phase 1 of 40".
    const auto* phase = std::get_if<std::uint64_t>(event.field("phase"));
    const auto* phases = std::get_if<std::uint64_t>(event.field("phases"));
    if (phase == nullptr || phases == nullptr)
      return;
    fmt::print(stderr, "emulating: phase {} of {} ({:.0f} s)\n", *phase + 1, *phases,
               std::chrono::duration<double>(now - state->start).count());
  };
}

// Adds one line per labelled check. The status is 1 if any check is beyond its bound and 0 if all
// are within it.
std::optional<int> emulation_line(const Check& check, std::vector<SummaryLine>& lines) {
  if (!check) {
    fmt::print(stderr, "vornc: {}\n", check.error().display());
    return std::nullopt;
  }
  int status = 0;
  for (const LabelledCheck& c : *check) {
    lines.push_back({c.label, vorn::emulator::describe(c.errors)});
    if (!c.errors.within_bound())
      status = 1;
  }
  return status;
}
bool write_image(const std::string& path, std::span<const vorn::emulator::ImageTensor> tensors,
                 const Lowered& lowered, std::vector<SummaryLine>& lines) {
  const auto written = vorn::emulator::write_image_file(path, vorn::exchange::Topology::k720(),
                                                        tensors, lowered.schedule.programs);
  if (!written) {
    fmt::print(stderr, "vornc: {}\n", written.error().display());
    return false;
  }
  // Every tensor that is not an Input is counted among the outputs in the line.
  std::size_t inputs = 0;
  for (const auto& t : tensors)
    inputs += t.role == vorn::emulator::ImageTensorRole::Input;
  lines.push_back({"image", fmt::format("{}: {} bytes ({} inputs, {} outputs; run it with vornc "
                                        "run)",
                                        path, *written, inputs, tensors.size() - inputs)});
  return true;
}
#else
int built_without_emulator() {
  fmt::print(stderr, "vornc: built without the emulator\n");
  return 1;
}
#endif

// Returns false as soon as the pictures or the JSON fail. workload is called only when a JSON path
// is given.
bool finish_run(const std::string& title, std::span<const SummaryLine> lines,
                const vorn::Schedule& schedule, const Lowered& lowered, const PictureArgs& pictures,
                const std::string& json_path,
                const std::function<nlohmann::ordered_json()>& workload) {
  print_summary(stdout, title, lines);
  if (!write_pictures({title, lines, schedule, lowered.schedule}, pictures))
    return false;
  if (json_path.empty())
    return true;
  return write_json(json_path, [&](std::ostream& out) {
    write_schedule_document(out, workload(), schedule, lowered.schedule.exchanges,
                            lowered.schedule.programs);
  });
}

int run_vornc(int argc, char** argv, std::span<const Command> commands) {
  CLI::App app{"vornc: the vorn ahead-of-time compiler for the Vorn21 (k720 board)"};
  app.require_subcommand(1);
  const std::string names = command_list(commands);
  // Stable addresses: the flags are bound to the entries' fields.
  std::vector<Registered> registered;
  // Reserving every entry before the loop keeps emplace_back from reallocating, so the field
  // addresses the flags hold stay valid.
  registered.reserve(commands.size());
  for (const Command& command : commands) {
    Registered& entry = registered.emplace_back();
    entry.app = app.add_subcommand(command.name, command.description);
    entry.bound = command.bind(*entry.app);
    add_shared_flags(*entry.app, command.shared, entry.shared);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version requests exit 0 with their text; every other parse
    // error is a usage error on one line.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
      return app.exit(error);
    // CLI11 reports a misspelt or missing command as a missing subcommand.
    if (app.get_subcommands().empty()) {
      // With no argument at all the message lists the commands. Otherwise it names argv[1] as the
      // text that is not a command.
      return usage_error(argc < 2 ? fmt::format("give a command: {}", names)
                                  : fmt::format("{} is not a command; give {}", argv[1], names));
    }
    return usage_error(error.what());
  }
  // require_subcommand(1) allows exactly one subcommand, so at most one entry is parsed. The index
  // i names the same command in commands and registered because both were built in the same order.
  for (std::size_t i = 0; i < registered.size(); ++i) {
    if (!registered[i].app->parsed())
      continue;
    if (auto problem = usage_problem(commands[i], registered[i]))
      return usage_error(*problem);
    return registered[i].bound.run(registered[i].shared);
  }
  // Only a registered command runs; nothing else ever falls through to one.
  return usage_error(fmt::format("give a command: {}", names));
}

}  // namespace vornc
