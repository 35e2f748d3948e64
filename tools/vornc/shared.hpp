// What more than one vornc command uses: the library's error on stderr, the
// JSON file, verification and lowering for k720, the values of typed flags,
// a product's configuration, and the summary line and JSON record that every
// product prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/common/error.hpp>
#include <vorn/gemm/blocked_gemm.hpp>
#include <vorn/gemm/gemm_types.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/schedule.hpp>
#include <vorn/schedule/verify.hpp>

#include "summary.hpp"

namespace vornc {

// Prints the library error on stderr and returns the exit status 1.
int fail(const vorn::CompileError& error);

// Writes what `write` puts on the stream, then a newline, to `path`, or fails
// with a message on stderr.
bool write_json(const std::string& path, const std::function<void(std::ostream&)>& write);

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

// Verifies `schedule` under `options` (printing every violation) and lowers
// it for k720 (printing the library's error); nothing when either fails.
// Without `keep_exchanges` the lowering also releases the schedule's
// transfers and kernel commands as it goes, keeping its phases, allocations
// and layouts: a board-sized product's commands are the largest part of its
// plan, and this way they and the launches built from them are never all
// held at once.
std::optional<Lowered> verify_and_lower(vorn::Schedule& schedule,
                                        const vorn::VerifyOptions& options, bool keep_exchanges);

// "f32", "f16" or "f16f8:SCALE" with SCALE a signed 8-bit power-of-two scale;
// nothing for any other text.
std::optional<vorn::GemmDataType> parse_type(const std::string& text);

// The height a block-height number asks for: decimal 1 to 65535; nothing for
// any other text.
std::optional<std::uint16_t> row_block_height(const std::string& text);

// The single-precision value of a decimal ("1e-5", "inf", "nan") or
// hexadecimal ("0x1p-20") float text with an optional leading "-", or nothing
// for any other text.
std::optional<float> parse_float(const std::string& text);

// A blocked product's own flags.
struct ProductArgs {
  std::uint16_t rows = 1024;       // rows of the left and output matrices
  std::uint16_t inner = 1024;      // inner dimension
  std::uint16_t columns = 1024;    // columns of the right and output matrices
  std::string type = "f32";        // f32, f16 or f16f8:SCALE
  std::uint16_t block = 64;        // output / right column block
  std::uint16_t inner_block = 32;  // inner block depth
  std::string row_block = "auto";  // auto or a target height
};

// The planner's configuration of a product on `tiles` tiles with the given
// resident range, choosing the row block when asked to; prints why and gives
// nothing for arguments it cannot use.
std::optional<vorn::BlockedGemmConfig> gemm_config(const ProductArgs& args, std::uint16_t tiles,
                                                   std::uint32_t data_base,
                                                   std::uint32_t data_limit);

// "peak resident bytes per tile": the largest and mean end, above
// `data_base`, of the homes live to the end; nothing without such homes.
std::optional<SummaryLine> resident_bytes_line(const vorn::Schedule& schedule,
                                               std::uint32_t data_base);

// "row block": the target height of a product's row blocks.
SummaryLine row_block_line(std::uint16_t row_block_dimension);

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

}  // namespace vornc
