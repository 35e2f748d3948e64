// `vornc run IMAGE`: a program image, loaded and checked, then either listed
// (no --input, --output or --seed: its named inputs and outputs with their
// shapes and element types) or run on the emulator: inputs from .npy files,
// inputs the image holds values for from those values, the rest from --seed;
// outputs summed in the summary and written to .npy files on request.
//
// Usage errors (exit 2, before the image is read): a --input or --output
// that is not NAME=FILE, a name given twice, an output file that cannot be
// written (a folder that does not exist, a folder given as the file). Everything about the image's
// own contents — a name it does not have, a missing input, a matrix of the wrong shape, a damaged
// file — is found after loading it and exits 1 with the reason.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <vorn/rowwise/row_shards.hpp>
#include <vorn/support/events.hpp>

#include "command.hpp"
#include "flags.hpp"
#include "npy.hpp"

namespace vornc {

#ifdef VORNC_WITH_EMULATOR
namespace {

namespace em = vorn::emulator;

struct RunArgs {
  std::string image;                // the image file
  std::vector<std::string> inputs;  // NAME=FILE.npy
  std::vector<std::string> outputs;
  std::optional<std::uint64_t> seed;  // fills inputs neither given nor held
  std::uint32_t threads = 0;
};

struct NamedFile {
  std::string name;
  std::string path;
};

// `NAME=FILE` pairs, or the usage problem with them.
std::expected<std::vector<NamedFile>, std::string> named_files(
    const std::vector<std::string>& texts, std::string_view flag) {
  std::vector<NamedFile> out;
  for (const std::string& text : texts) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
      return std::unexpected(fmt::format("{} {}: give NAME=FILE", flag, text));
    NamedFile file{text.substr(0, equals), text.substr(equals + 1)};
    for (const NamedFile& earlier : out) {
      if (earlier.name == file.name)
        return std::unexpected(fmt::format("{} names {} twice", flag, file.name));
    }
    out.push_back(std::move(file));
  }
  return out;
}

std::optional<std::string> check(const RunArgs& args) {
  const auto inputs = named_files(args.inputs, "--input");
  if (!inputs)
    return inputs.error();
  const auto outputs = named_files(args.outputs, "--output");
  if (!outputs)
    return outputs.error();
  for (const NamedFile& f : *outputs) {
    if (const std::string problem = output_file_problem(f.path); !problem.empty())
      return fmt::format("--output {}: {}", f.name, problem);
  }
  return std::nullopt;
}

std::string encoding_text(const em::ElementEncoding& encoding) {
  if (const auto* f8 = encoding.as<em::ElementEncoding::F8>())
    return fmt::format("FP8 (scale 2^{})", f8->scale);
  return encoding.as<em::ElementEncoding::F32>() != nullptr ? "FP32" : "FP16";
}

std::string tensor_text(const em::ImageTensor& t) {
  const bool shards = std::holds_alternative<std::vector<vorn::RowShardPlacement>>(t.placements);
  const std::size_t count = std::visit([](const auto& l) { return l.size(); }, t.placements);
  return fmt::format("{} x {}, {} in {} {}{}", t.rows(), t.columns(), encoding_text(t.encoding),
                     count, shards ? "row shards" : "blocks", t.values ? ", values held" : "");
}

std::string image_title(const std::string& path) {
  return fmt::format("vornc run: program image {}", path);
}

std::vector<SummaryLine> image_lines(const em::ProgramImage& image) {
  std::size_t steps = 0;
  for (const auto& p : image.programs)
    steps += p.steps.size();
  std::vector<SummaryLine> lines{
      {"machine", fmt::format("{} tiles on a board of {}, {} steps", image.programs.size(),
                              image.topology.tile_count(), steps)}};
  for (const em::ImageTensor& t : image.tensors) {
    lines.push_back(
        {fmt::format("{} {}", t.role == em::ImageTensorRole::Input ? "input" : "output", t.name),
         tensor_text(t)});
  }
  return lines;
}

// The matrix an .npy file holds for `tensor`: [rows, columns] or [1, rows,
// columns]; the message when it is not one.
std::expected<em::HostMatrix, std::string> read_matrix(const NamedFile& file) {
  auto array = read_npy(file.path);
  if (!array)
    return std::unexpected(array.error());
  std::vector<std::size_t> shape = array->shape;
  if (shape.size() == 3 && shape[0] == 1)
    shape.erase(shape.begin());
  if (shape.size() != 2) {
    return std::unexpected(
        fmt::format("{}: input {} must be a matrix ([rows, columns] or [1, "
                    "rows, columns]), not of {} dimensions",
                    file.path, file.name, array->shape.size()));
  }
  return em::HostMatrix{shape[0], shape[1], std::move(array->values)};
}

int run(const RunArgs& args) {
  const auto inputs = named_files(args.inputs, "--input");
  const auto outputs = named_files(args.outputs, "--output");
  auto loaded = em::read_image_file(args.image);
  if (!loaded) {
    fmt::print(stderr, "vornc: {}\n", loaded.error().display());
    return 1;
  }
  const em::ProgramImage& image = *loaded;
  std::vector<SummaryLine> lines = image_lines(image);
  if (inputs->empty() && outputs->empty() && !args.seed) {
    print_summary(stdout, image_title(args.image), lines);
    return 0;
  }

  const auto find = [&](const std::string& name, em::ImageTensorRole role) {
    for (const em::ImageTensor& t : image.tensors) {
      if (t.name == name && t.role == role)
        return true;
    }
    return false;
  };
  std::vector<em::NamedMatrix> given;
  for (const NamedFile& f : *inputs) {
    if (!find(f.name, em::ImageTensorRole::Input)) {
      fmt::print(stderr, "vornc: the image has no input named {}\n", f.name);
      return 1;
    }
    auto matrix = read_matrix(f);
    if (!matrix) {
      fmt::print(stderr, "vornc: {}\n", matrix.error());
      return 1;
    }
    given.push_back(em::NamedMatrix{f.name, std::move(*matrix)});
  }
  for (const NamedFile& f : *outputs) {
    if (!find(f.name, em::ImageTensorRole::Output)) {
      fmt::print(stderr, "vornc: the image has no output named {}\n", f.name);
      return 1;
    }
  }
  if (args.seed) {
    given = em::fill_missing_inputs(image, std::move(given), *args.seed);
  } else {
    for (const em::ImageTensor& t : image.tensors) {
      if (t.role != em::ImageTensorRole::Input || t.values)
        continue;
      const bool named = std::any_of(given.begin(), given.end(),
                                     [&](const em::NamedMatrix& m) { return m.name == t.name; });
      if (!named) {
        fmt::print(stderr, "vornc: input {} is not given: give --input {}=FILE.npy or --seed\n",
                   t.name, t.name);
        return 1;
      }
    }
  }

  em::EmulationResult<em::ImageRun> ran = [&] {
    const vorn::ScopedEventSink progress(emulation_progress());
    return em::run_image(image, given, em::RunOptions{args.threads});
  }();
  if (!ran) {
    fmt::print(stderr, "vornc: {}\n", ran.error().display());
    return 1;
  }
  lines.push_back(
      {"run", fmt::format("{} phases, {} exchange epochs, {} kernel launches", ran->summary.phases,
                          ran->summary.exchange_epochs, ran->summary.kernel_launches)});
  for (const em::NamedMatrix& out : ran->outputs) {
    double sum = 0;
    for (const float v : out.matrix.values)
      sum += v;
    std::string value =
        fmt::format("{} x {}, sum {:.6f}", out.matrix.rows, out.matrix.columns, sum);
    for (const NamedFile& f : *outputs) {
      if (f.name != out.name)
        continue;
      const NpyArray array{{out.matrix.rows, out.matrix.columns}, out.matrix.values};
      if (auto written = write_npy(f.path, array); !written) {
        fmt::print(stderr, "vornc: {}\n", written.error());
        return 1;
      }
      value += fmt::format(", written to {}", f.path);
    }
    lines.push_back({fmt::format("result {}", out.name), std::move(value)});
  }
  print_summary(stdout, image_title(args.image), lines);
  return 0;
}

}  // namespace

Command image_run_command() {
  return Command{
      "run", "run a program image (vornc ... --image) on the emulator, or list what it holds",
      SharedFlags{}, [](CLI::App& app) {
        auto args = std::make_shared<RunArgs>();
        app.add_option("image", args->image, "the program image file")
            ->required()
            ->check(CLI::ExistingFile);
        app.add_option("--input", args->inputs,
                       "NAME=FILE.npy: an input's values (repeat for several)");
        app.add_option("--output", args->outputs,
                       "NAME=FILE.npy: write an output's values (repeat for several)");
        app.add_option("--seed", args->seed,
                       "fill the inputs neither given nor held by the image with random values");
        add_number(app, "--threads", args->threads,
                   "host threads the emulator runs a phase's tiles on (0: one per core); "
                   "results are the same for every count",
                   0, 1024);
        return BoundCommand{[args](const SharedArgs&) { return check(*args); },
                            [args](const SharedArgs&) { return run(*args); }};
      }};
}

#else

Command image_run_command() {
  return Command{"run", "run a program image (needs the emulator)", SharedFlags{}, [](CLI::App&) {
                   return BoundCommand{[](const SharedArgs&) { return std::nullopt; },
                                       [](const SharedArgs&) { return built_without_emulator(); }};
                 }};
}

#endif

}  // namespace vornc
