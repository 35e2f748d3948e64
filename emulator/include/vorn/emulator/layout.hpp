// Host matrices in and out of the placements the planners return, in the
// layouts the emulated kernels read: one writer and one reader per placement
// kind, used by every emulation, `vornc` and the Python module.
//
// Layouts (the emulator's own choice, all little-endian):
//   - a row shard (`RowShardPlacement`) of r rows and c columns holds FP16
//     values as 16-column panels: panel p holds columns 16p … 16p + w − 1 of
//     every row, row after row, w = min(16, c − 16p), so value (i, j) is
//     element (j / 16) × 16r + w × i + j mod 16 (`row_shard_element`). Every
//     panel is 16 columns wide except the last one of a width that is not a
//     multiple of 16, which holds the remaining columns only; a shard is
//     exactly r × c × 2 bytes;
//   - a block (`BlockPlacement`: A16 inputs, weights, C16 outputs, bias rows)
//     of r rows and c columns holds its elements row after row, each in the
//     block's `ElementEncoding`: FP32, FP16, or the FP8 code of value / 2^s
//     for FP8 weights of scale s.
// A matrix covers the placements when its rows and columns reach exactly to
// the furthest row and column a placement holds; a placement's values are the
// matrix's values at the rows and columns it covers.
//
// Errors, all Matrix errors checked before anything is written, or the Memory
// error of the first placement outside its tile's SRAM (or beyond the
// machine), also checked before anything is written: a failed write leaves the
// machine as it was.
//   - row shards: "row shards of {a} and {b} columns" for shards of different
//     widths; "matrix holds {n} values for {r} x {c}" when the values do not
//     fill the shape; "matrix is {r} x {c}, the shards cover {R} x {C}"; the
//     machine's Memory errors unchanged;
//   - blocks: "{name} matrix of {r} x {c} values overflows the element count",
//     "{name} matrix holds {n} values for {r} x {c}", "{name} matrix is {r} x
//     {c}, the plan's blocks cover {R} x {C}"; Memory "{name} block ({block
//     row}, {block column}): " followed by the machine's message.
// Values no placement covers read as NaN.
//
// Cost: one pass over the placements' elements; a write stages every
// placement's bytes before storing any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/emulator/error.hpp"
#include "vorn/emulator/tile_memory.hpp"
#include "vorn/gemm/blocked_gemm.hpp"
#include "vorn/gemm/gemm_types.hpp"
#include "vorn/rowwise/row_shards.hpp"

namespace vorn::emulator {

// A dense host matrix.
struct HostMatrix {
  std::size_t rows = 0;       // number of rows
  std::size_t columns = 0;    // number of columns
  std::vector<float> values;  // rows × columns values, row after row

  // A matrix of `rows` × `columns` values uniform in [-1, 1), each a multiple
  // of 2^-23, drawn from `generator`.
  static HostMatrix random(std::size_t rows, std::size_t columns, std::mt19937_64& generator);

  float at(std::size_t row, std::size_t column) const { return values[row * columns + column]; }

  bool operator==(const HostMatrix&) const = default;
};

void render_debug(std::string& out, const HostMatrix& matrix);

// Element of value (row, column) in a row shard of `rows` rows and `columns`
// columns stored as panels (above).
constexpr std::size_t row_shard_element(std::size_t row, std::size_t column, std::size_t rows,
                                        std::size_t columns) {
  const std::size_t panel = column / 16;
  const std::size_t rest = columns - panel * 16;
  const std::size_t width = rest < 16 ? rest : 16;
  return panel * 16 * rows + row * width + column % 16;
}

// The rows and columns the placements reach: the furthest row and column any
// of them holds, (0, 0) for none. A matrix covers the placements when its
// shape is exactly this. Shards of different widths (which no write accepts)
// reach the widest.
std::pair<std::size_t, std::size_t> covered_extent(std::span<const RowShardPlacement> shards);
std::pair<std::size_t, std::size_t> covered_extent(std::span<const BlockPlacement> blocks);

// Writes `matrix` (covering every shard) into the shards as FP16.
[[nodiscard]] EmulationResult<void> write_row_shards(Machine& machine,
                                                     std::span<const RowShardPlacement> shards,
                                                     const HostMatrix& matrix);

// The values the shards hold, widened from FP16, as one matrix; an empty
// list gives a 0 × 0 matrix.
[[nodiscard]] EmulationResult<HostMatrix> read_row_shards(
    const Machine& machine, std::span<const RowShardPlacement> shards);

// How a block stores each element.
struct ElementEncoding {
  // IEEE binary32.
  struct F32 {
    bool operator==(const F32&) const = default;
  };
  // IEEE binary16 (number_formats.hpp).
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // The FP8 code of value / 2^scale; read back as the FP16 value the weight
  // expansion makes of it.
  struct F8 {
    std::int8_t scale = 0;
    bool operator==(const F8&) const = default;
  };

  std::variant<F32, F16, F8> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is an encoding.
  ElementEncoding(F32 v = {}) : value(v) {}
  ElementEncoding(F16 v) : value(v) {}
  ElementEncoding(F8 v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  static ElementEncoding f32() { return F32{}; }
  static ElementEncoding f16() { return F16{}; }
  static ElementEncoding f8(std::int8_t scale) { return F8{scale}; }

  // The encoding of a product's activations, accumulators and outputs: F32,
  // or F16 for both FP16 types.
  static ElementEncoding activations(const GemmDataType& type);
  // The encoding of a product's weights: F8 codes for FP8 weights,
  // otherwise as the activations.
  static ElementEncoding weights(const GemmDataType& type);

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // Stored bytes of one element: 4, 2 or 1.
  std::size_t bytes() const;

  // The value an element reads back as once `value` is stored.
  float stored(float value) const;

  bool operator==(const ElementEncoding&) const = default;
};

// `F32`, `F16` or `F8 { scale: -3 }`.
void render_debug(std::string& out, const ElementEncoding& encoding);

// `matrix` with every value replaced by what it reads back as once stored in
// `encoding`.
HostMatrix stored_values(const HostMatrix& matrix, const ElementEncoding& encoding);

// Writes `matrix` (covering every block) into the blocks; `name` names the
// matrix in errors ("left", "right", "bias", …).
[[nodiscard]] EmulationResult<void> write_blocks(Machine& machine,
                                                 std::span<const BlockPlacement> blocks,
                                                 const ElementEncoding& encoding,
                                                 const HostMatrix& matrix,
                                                 std::string_view name = "block");

// The values the blocks hold as one matrix; `name` names the blocks in
// errors. An empty list gives a 0 × 0 matrix.
[[nodiscard]] EmulationResult<HostMatrix> read_blocks(const Machine& machine,
                                                      std::span<const BlockPlacement> blocks,
                                                      const ElementEncoding& encoding,
                                                      std::string_view name = "block");

}  // namespace vorn::emulator
