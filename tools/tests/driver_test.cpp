// The command driver on registries of the tests' own: only registered
// commands run, each with the shared flags it declares, usage checks come in
// order before any work, and every command's emulation check is one line
// that sets the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "flags.hpp"

namespace vornc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A command that plans an empty schedule on its tiles.
struct TinyArgs {
  bool refuse = false;     // the command's own check refuses
  bool fail_plan = false;  // planning fails
  bool beyond = false;     // the emulated check exceeds its bound
};

// The plan holds only the schedule, which starts empty and gets its tile count from --tiles.
struct TinyPlan {
  vorn::Schedule schedule;
};

// Each field becomes a command-specific flag; only commands built from tiny have them.
void add_tiny_flags(CLI::App& app, TinyArgs& args) {
  app.add_flag("--refuse", args.refuse, "refuse the flags");
  app.add_flag("--fail-plan", args.fail_plan, "fail to plan");
  app.add_flag("--beyond", args.beyond, "exceed the bound");
}

// A returned message is a usage error: the driver prints it after "vornc: " and exits with
// USAGE_ERROR, as the third case of UsageChecksComeInOrderBeforeAnyWork expects.
std::optional<std::string> check_tiny(const TinyArgs& args, const SharedArgs&) {
  if (args.refuse)
    return "--refuse refuses";
  return std::nullopt;
}

std::optional<TinyPlan> plan_tiny(const TinyArgs& args, const SharedArgs& shared) {
  if (args.fail_plan) {
    // The failure goes through fail, which the planning-failure test sees as "vornc: invalid
    // graph: no plan" and exit status 1.
    fail(vorn::CompileError::graph("no plan"));
    return std::nullopt;
  }
  TinyPlan out;
  out.schedule.tile_count = shared.tiles;
  return out;
}

// Only --tiles is shared, defaulting to 2, which is why a bare "alpha" prints "tiny on 2 tiles";
// the title, head and workload lambdas feed the summary and the JSON document.
CommandDefinition<TinyArgs, TinyPlan> tiny(std::string_view name) {
  return {
      .name = name,
      .description = "a command of the tests",
      .shared = {.tiles = "tiles", .default_tiles = 2},
      .add_flags = add_tiny_flags,
      .check = check_tiny,
      .plan = plan_tiny,
      .schedule = [](TinyPlan& p) -> vorn::Schedule& { return p.schedule; },
      .title = [](const TinyArgs&, const SharedArgs& shared,
                  const TinyPlan&) { return fmt::format("tiny on {} tiles", shared.tiles); },
      .head =
          [](const TinyArgs&, const TinyPlan&) {
            // This line follows the title and a blank line, hence the expected "tiny on 2
            // tiles\n\n  first".
            return std::vector<SummaryLine>{{"first", "line"}};
          },
      .workload =
          [](const TinyArgs&, const SharedArgs& shared, const TinyPlan&) {
            // Appears in the written JSON as "workload":{"tiles":2} in the emulation test.
            return nlohmann::ordered_json{{"tiles", shared.tiles}};
          },
  };
}

// The same with --emulate, --seed and a data range.
Command emulated(std::string_view name) {
  // Declaring these shared names is what lets beta accept --emulate, --seed, --data-base and
  // --data-limit, which alpha rejects.
  auto definition = tiny(name);
  definition.shared.emulate = "emulate";
  definition.shared.seed = "seed";
  definition.shared.data_base = "base";
  definition.shared.data_limit = "limit";
#ifdef VORNC_WITH_EMULATOR
  definition.emulate = [](const TinyArgs& args, const TinyPlan&, const Lowered&, std::uint64_t seed,
                          const vorn::emulator::RunOptions&) -> Check {
    vorn::emulator::BoundedErrors check;
    // With --seed 2 this value differs by 2·2^-20 ≈ 1.907e-06 against a bound of 2^-10 ≈
    // 9.766e-04, the ratio 1.953e-03 that the emulation test expects.
    check.add(1.0f, {1.0 + static_cast<double>(seed) * 0x1p-20, 0x1p-10}, {0, 0});
    if (args.beyond)
      check.add(2.0f, {1.0, 0.5}, {0, 1});
    return std::vector<LabelledCheck>{{"emulation check", check}};
  };
#endif
  return make_command(definition);
}

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// words is taken by value so the char pointers in argv stay valid through run_vornc; the program
// name is prepended as argv[0].
Outcome run(const std::vector<Command>& commands, std::vector<std::string> words) {
  words.insert(words.begin(), "vornc");
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.status = run_vornc(static_cast<int>(argv.size()), argv.data(), commands);
  // Flushing before GetCaptured moves any buffered printf output into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(Driver, RunsOnlyRegisteredCommands) {
  const std::vector<Command> one{make_command(tiny("alpha"))};
  const Outcome ran = run(one, {"alpha"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, StartsWith("tiny on 2 tiles\n\n  first"));
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // An unknown first word is rejected before its flags are parsed, so the error names gemm and not
  // --rows.
  const Case cases[] = {
      {{}, "vornc: give a command: alpha\n"},
      {{"encoder"}, "vornc: encoder is not a command; give alpha\n"},
      {{"gemm", "--rows", "8"}, "vornc: gemm is not a command; give alpha\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(one, c.words);
    EXPECT_EQ(o.status, USAGE_ERROR);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  const std::vector<Command> three{make_command(tiny("alpha")), emulated("beta"),
                                   make_command(tiny("gamma"))};
  // Several commands are listed with commas and a final "or".
  EXPECT_EQ(run(three, {"delta"}).err,
            "vornc: delta is not a command; give alpha, beta or gamma\n");
  EXPECT_EQ(run(three, {"gamma"}).status, 0);
}

TEST(Driver, SharedFlagsBelongToTheCommandsThatDeclareThem) {
  const std::vector<Command> commands{make_command(tiny("alpha")), emulated("beta")};
  // Flags that only beta declares are usage errors on alpha, each named in the message.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"alpha", "--emulate"},
                                                {"alpha", "--seed", "3"},
                                                {"alpha", "--data-base", "0xa0000"}}) {
    const Outcome o = run(commands, words);
    EXPECT_EQ(o.status, USAGE_ERROR) << words[1];
    EXPECT_THAT(o.err, HasSubstr(words[1]));
  }
  const Outcome tiles = run(commands, {"alpha", "--tiles", "5"});
  EXPECT_THAT(tiles.out, StartsWith("tiny on 5 tiles"));
  // Zero tiles is refused as a usage error.
  EXPECT_EQ(run(commands, {"alpha", "--tiles", "0"}).status, USAGE_ERROR);
  EXPECT_EQ(run(commands, {"beta", "--data-base", "0xa0000", "--seed", "3"}).status, 0);
}

// A --tile off the schedule, then the command's own check, then the data
// range; none of them plans anything.
TEST(Driver, UsageChecksComeInOrderBeforeAnyWork) {
  const std::vector<Command> commands{emulated("beta")};
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first cases also carry the faults checked after them, so each message shows which check
  // runs first: --tile needs --report, then must be below --tiles, then --refuse, then the data
  // range.
  const Case cases[] = {
      {{"beta", "--tiles", "4", "--tile", "4", "--refuse", "--data-base", "0x50000"},
       "vornc: --tile requires --report\n"},
      {{"beta", "--tiles", "4", "--tile", "4", "--report", "tiny.html", "--refuse", "--data-base",
        "0x50000"},
       "vornc: --tile (4) must be below --tiles (4)\n"},
      {{"beta", "--refuse", "--data-base", "0x50000"}, "vornc: --refuse refuses\n"},
      {{"beta", "--data-base", "0x50000", "--data-limit", "0x60000"},
       "vornc: --data-base (0x50000) to --data-limit (0x60000) overlaps the exchange window "
       "0x50000..0x58000, which every exchange overwrites\n"},
      {{"beta", "--data-base", "0xb0000", "--data-limit", "0xa0000"},
       "vornc: --data-base (0xb0000) must be below --data-limit (0xa0000)\n"},
      {{"beta", "--data-base", "0xa0004"},
       "vornc: --data-base (0xa0004) must be a multiple of 8 (0x8)\n"},
      {{"beta", "--emulate", "--emulate"}, "vornc: --emulate: At Most 1 required but received 2\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(commands, c.words);
    EXPECT_EQ(o.status, USAGE_ERROR);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // A planning failure is not a usage error: it exits 1 and prints nothing to stdout, even with
  // --emulate.
  const Outcome failed = run(commands, {"beta", "--fail-plan", "--emulate"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "vornc: invalid graph: no plan\n");
  EXPECT_EQ(failed.out, "");
}

#ifdef VORNC_WITH_EMULATOR
// The check is the summary's last line, in the one form; beyond its bound the
// run still prints everything and writes its files, and exits 1.
TEST(Driver, EmulationCheckIsOneLineThatSetsTheStatus) {
  const std::vector<Command> commands{emulated("beta")};
  // The regex is anchored to the end of the output, so the check must be the summary's last line.
  const Outcome within = run(commands, {"beta", "--emulate", "--seed", "2"});
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_THAT(within.out,
              ::testing::ContainsRegex("\n  emulation check +max abs error "
                                       "1.907e-06, bound 9.766e-04, worst error / "
                                       "bound 1.953e-03 over 1 values \\(within\\)\n$"));
  // The file is removed first so the read below sees only what this run wrote.
  const std::filesystem::path json =
      std::filesystem::temp_directory_path() / "vornc_driver_test.json";
  std::filesystem::remove(json);
  // Exceeding the bound gives exit status 1 with an empty stderr, and the JSON file is still
  // written.
  const Outcome beyond = run(commands, {"beta", "--emulate", "--beyond", "--json", json.string()});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err, "");
  EXPECT_THAT(beyond.out, HasSubstr("over 2 values (EXCEEDED)\n"));
  std::ifstream written(json);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("\"workload\":{\"tiles\":2}"));
  std::filesystem::remove(json);
}
#endif

}  // namespace
}  // namespace vornc
