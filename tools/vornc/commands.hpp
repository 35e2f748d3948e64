// The subcommands of vornc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <vorn/compiler.hpp>

#include "pictures.hpp"
#include "summary.hpp"

#ifdef VORNC_WITH_EMULATOR
#include <vorn/emulator.hpp>
#endif

namespace vornc {

struct EncoderArgs {
  vorn::EncoderConfig config;     // the encoder layer's dimensions
  vorn::CompilerOptions options;  // the compiler's options (tile count)
  std::string json_path;          // where to write JSON; empty for none
  PictureArgs pictures;           // --report, --trace and their options
};

int run_encoder(const EncoderArgs& args);

struct GemmArgs {
  std::uint16_t rows = 1024;           // rows of the left and output matrices
  std::uint16_t inner = 1024;          // inner dimension
  std::uint16_t columns = 1024;        // columns of the right and output matrices
  std::string type = "f32";            // f32, f16 or f16f8:SCALE
  std::uint16_t block = 64;            // output / right column block
  std::uint16_t inner_block = 32;      // inner block depth
  std::string row_block = "auto";      // auto or a target height
  std::uint16_t tiles = 1472;          // tiles used
  std::uint32_t data_base = 0xa0000;   // per-tile resident range start
  std::uint32_t data_limit = 0xe8000;  // per-tile resident range end
  std::string json_path;               // where to write JSON; empty for none
  bool emulate = false;                // run the plan on the host emulator
  std::uint64_t seed = 1;              // seed of the emulator's random matrices
  PictureArgs pictures;                // --report, --trace and their options
};

int run_gemm(const GemmArgs& args);

// "f32", "f16" or "f16f8:SCALE" with SCALE a signed 8-bit power-of-two scale;
// nothing for any other text.
std::optional<vorn::GemmDataType> parse_type(const std::string& text);

// The height a `--row-block` number asks for: decimal 1 to 65535; nothing
// for any other text.
std::optional<std::uint16_t> row_block_height(const std::string& text);

// The planner's configuration from the arguments, choosing the row block when
// asked to; prints why and gives nothing for arguments it cannot use.
std::optional<vorn::BlockedGemmConfig> gemm_config(const GemmArgs& args);

// "peak resident bytes per tile": the largest and mean end, above
// `data_base`, of the homes live to the end; nothing without such homes.
std::optional<SummaryLine> resident_bytes_line(const vorn::Schedule& schedule,
                                               std::uint32_t data_base);

// The workload field that tells products apart: "type" for `vornc gemm`,
// "bias" for `vornc linear`.
struct WorkloadField {
  std::string key;
  nlohmann::ordered_json value;
};

// The "workload" record of a lowered product's JSON document: its kind,
// dimensions, `field` after the columns, blocking, tiles and data range.
nlohmann::ordered_json product_workload_json(std::string_view kind, const WorkloadField& field,
                                             const vorn::BlockedGemmConfig& config);

struct LinearArgs {
  std::uint16_t rows = 1024;       // rows of the input and output
  std::uint16_t inner = 1024;      // input columns, weight rows
  std::uint16_t columns = 1024;    // output columns
  bool bias = false;               // append the bias add
  std::uint16_t tiles = 1472;      // tiles used
  std::uint16_t block = 64;        // output column block
  std::uint16_t inner_block = 32;  // inner block depth
  std::string row_block = "auto";  // auto or a target height
  bool emulate = false;            // run the schedule on the host emulator
  std::uint64_t seed = 1;          // seed of the emulator's random data
  std::string json_path;           // where to write JSON; empty for none
  PictureArgs pictures;            // --report, --trace and their options
};

int run_linear(const LinearArgs& args);

struct AttentionArgs {
  std::uint16_t batch = 1;             // independent sequences
  std::uint16_t sequence = 128;        // key/value rows per sequence
  std::uint16_t query_sequence = 0;    // query rows per sequence; 0 = --sequence
  std::uint16_t hidden = 256;          // model width
  std::uint16_t heads = 4;             // attention heads
  std::string query_block = "auto";    // auto or query rows per task
  std::string key_block = "auto";      // auto or key rows per key block
  std::uint16_t tiles = 1472;          // tiles available
  std::uint32_t data_base = 0xa0000;   // first usable SRAM byte
  std::uint32_t data_limit = 0xe8000;  // end of the usable SRAM range
  bool compose = false;                // the attention half of an encoder layer on row shards
  bool gather_only = false;            // with compose: stop at the gathered row shards
  std::string epsilon = "1e-5";        // with compose: the norm's epsilon, a decimal float
  bool emulate = false;                // run the schedule on the host emulator
  std::uint64_t seed = 1;              // seed of the emulator's random data
  std::string json_path;               // where to write JSON; empty for none
  PictureArgs pictures;                // --report, --trace and their options
};

int run_attention(const AttentionArgs& args);
struct FfnArgs {
  std::uint16_t rows = 128;           // rows of the input and output
  std::uint16_t hidden = 256;         // input and output columns, a multiple of 64
  std::uint16_t feed_forward = 1024;  // columns between the layers, a multiple of 64
  std::uint16_t tiles = 1472;         // tiles the schedule spans
  bool emulate = false;               // run the schedule on the host emulator
  std::uint64_t seed = 1;             // seed of the emulator's random data
  std::string json_path;              // where to write JSON; empty for none
  PictureArgs pictures;               // --report, --trace and their options
};

int run_ffn(const FfnArgs& args);

struct LayerNormArgs {
  std::uint16_t rows = 729;      // matrix rows
  std::uint16_t columns = 1152;  // matrix columns, a multiple of 16
  std::uint16_t tiles = 1472;    // tiles the row shards spread over
  std::string epsilon = "1e-5";  // the norm's epsilon, a decimal float
  bool emulate = false;          // run the schedule on the host emulator
  std::uint64_t seed = 1;        // seed of the emulator's random data
  std::string json_path;         // where to write JSON; empty for none
  PictureArgs pictures;          // --report, --trace and their options
};

int run_layer_norm(const LayerNormArgs& args);

// The single-precision value of a decimal or hexadecimal float text, or
// nothing for any other text.
std::optional<float> parse_float(const std::string& text);

// A schedule lowered for k720 as a command uses it.
struct Lowered {
  // One summary per exchange phase, always: the summary lines need no more.
  std::vector<vorn::LoweredExchangeSummary> summaries;
  // The programs, and the exchange phases themselves only when they were
  // kept (for --json and the pictures). Without them each phase goes as soon
  // as its words are in the programs, which keeps a board-sized run's peak
  // memory well below holding both.
  vorn::LoweredSchedule schedule;
};

// Whether a run must keep its lowered exchange phases: --json and the
// pictures show them.
template <class Args>
bool keeps_exchanges(const Args& args) {
  return !args.json_path.empty() || args.pictures.wanted();
}

// Verifies `schedule` under `options` (printing every violation) and lowers
// it for k720 (printing the library's error); nothing when either fails.
std::optional<Lowered> verify_and_lower(const vorn::Schedule& schedule,
                                        const vorn::VerifyOptions& options = {},
                                        bool keep_exchanges = true);

#ifdef VORNC_WITH_EMULATOR
// Appends the check's one "emulation check" line (`describe`'s form); whether
// it is within bound.
bool check_line(const vorn::emulator::BoundedErrors& check, std::vector<SummaryLine>& lines);

// The exit status of an emulation: 0 within the bound, 1 beyond it (with the
// check's line appended either way); nothing when the emulation failed, after
// printing why.
template <class Report>
std::optional<int> emulation_status(const vorn::emulator::EmulationResult<Report>& report,
                                    std::vector<SummaryLine>& lines) {
  if (!report) {
    fmt::print(stderr, "vornc: {}\n", report.error().display());
    return std::nullopt;
  }
  return check_line(report->check, lines) ? 0 : 1;
}
#endif
struct MlpArgs {
  std::uint16_t batch = 512;           // rows of every activation
  std::uint16_t width = 2048;          // columns of every activation and weight side
  std::uint16_t layers = 8;            // layers of the stack
  std::string type = "f32";            // f32, f16 or f16f8:SCALE
  std::uint16_t block = 64;            // column block of every layer
  std::uint16_t inner_block = 64;      // inner block of every layer
  std::string row_block = "auto";      // auto or a target height
  std::uint16_t tiles = 1472;          // tiles used
  std::uint32_t data_base = 0xa0000;   // per-tile resident range start
  std::uint32_t data_limit = 0xe8000;  // per-tile resident range end
  bool emulate = false;                // run the schedule on the host emulator
  std::uint64_t seed = 1;              // seed of the emulator's random data
  std::string json_path;               // where to write JSON; empty for none
  PictureArgs pictures;                // --report, --trace and their options
};

int run_mlp(const MlpArgs& args);

// Prints the library error on stderr and returns the exit status 1.
int fail(const vorn::CompileError& error);

// Writes what `write` puts on the stream, then a newline, to `path`, or fails
// with a message on stderr.
bool write_json(const std::string& path, const std::function<void(std::ostream&)>& write);

}  // namespace vornc
