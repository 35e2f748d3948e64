/*
 * Moves host matrices to and from tile memory and models what tiles hold once a value is stored.
 * Row shards are always FP16 and placed by row_shard_element, while blocks use a chosen
 * ElementEncoding in row-major order inside each block. A write first checks the matrix against
 * the extent its placements cover, then encodes every placement into a Staged buffer. Only after
 * that does store_all hand the buffers to the machine. Reads start from a NaN-filled matrix and
 * decode each placement into it, and ElementEncoding::stored runs a value through encode and then
 * decode.
 */
#include "vorn/emulator/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "error_bounds.hpp"
#include "vorn/common/numeric.hpp"
#include "vorn/emulator/number_formats.hpp"
#include "vorn/support/debug.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn::emulator {
namespace {

// The bytes of one placement, ready to be stored.
struct Staged {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  // Already encoded. Its size is the byte count that store_all checks with TileMemory::contains
  // before any write is issued.
  std::vector<std::uint8_t> bytes;
};

// Stores every staged placement, or none: the first one that would fail is
// written alone, which fails without changing anything, and its error is
// returned with `wrap` applied (given the placement's index).
template <class Wrap>
[[nodiscard]] EmulationResult<void> store_all(Machine& machine, const std::vector<Staged>& staged,
                                              Wrap&& wrap) {
  // This first pass only checks each placement's tile index and byte range, so the writes below
  // start only once every placement has passed.
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    if (s.tile >= machine.tiles.size() || !TileMemory::contains(s.address, s.bytes.size())) {
      // The write is issued just to get the machine's own error for this placement, so the message
      // matches what a direct write would report.
      auto failed = machine.write(s.tile, s.address, s.bytes);
      return std::unexpected(wrap(i, std::move(failed).error()));
    }
  }
  // Reached only when every placement names an existing tile and a range TileMemory::contains
  // accepts. Placements are written in staged order.
  for (const Staged& s : staged)
    VORN_TRY(machine.write(s.tile, s.address, s.bytes));
  return {};
}

// The F32 case copies the 4 float bytes as they are. F16 stores the half bits low byte first. F8
// writes one byte of the value scaled by 2^-scale, so with scale 3 a value of 8 is encoded as
// f8_from_float(1).
void encode(std::uint8_t* out, float value, const ElementEncoding& encoding) {
  std::visit(Overloaded{[&](const ElementEncoding::F32&) { std::memcpy(out, &value, 4); },
                        [&](const ElementEncoding::F16&) {
                          const std::uint16_t bits = f16_from_float(value);
                          out[0] = static_cast<std::uint8_t>(bits & 0xFF);
                          out[1] = static_cast<std::uint8_t>(bits >> 8);
                        },
                        [&](const ElementEncoding::F8& f8) {
                          out[0] = f8_from_float(std::ldexp(value, -f8.scale));
                        }},
             encoding.value);
}

// Reads the same widths encode writes. The F16 bytes are joined low byte first, and F8 is widened
// to F16 bits by expand_f8_to_f16 with the encoding's scale.
float decode(const std::uint8_t* in, const ElementEncoding& encoding) {
  return std::visit(
      Overloaded{[&](const ElementEncoding::F32&) {
                   float value = 0;
                   std::memcpy(&value, in, 4);
                   return value;
                 },
                 [&](const ElementEncoding::F16&) {
                   return f16_to_float(static_cast<std::uint16_t>(in[0] | (in[1] << 8)));
                 },
                 [&](const ElementEncoding::F8& f8) {
                   return f16_to_float(expand_f8_to_f16(in[0], f8.scale));
                 }},
      encoding.value);
}

// The widths of `shards`, which must agree, and the rows they reach.
[[nodiscard]] EmulationResult<std::pair<std::size_t, std::size_t>> shard_extent(
    std::span<const RowShardPlacement> shards) {
  // All shards must have the same column count as the first. The first mismatch is reported with
  // both widths.
  for (const RowShardPlacement& s : shards) {
    if (s.columns != shards.front().columns) {
      return matrix_error(
          fmt::format("row shards of {} and {} columns", shards.front().columns, s.columns));
    }
  }
  // With no shards the loop never reads front(), and the extent is 0 x 0.
  return covered_extent(shards);
}

// NaN marks every element no placement writes, so gaps in coverage show up in the result instead
// of reading as zero.
HostMatrix unwritten(std::size_t rows, std::size_t columns) {
  return HostMatrix{rows, columns,
                    std::vector<float>(rows * columns, std::numeric_limits<float>::quiet_NaN())};
}

}  // namespace

// Fills values in storage order with one draw each, so the same seed and shape always give the
// same matrix.
HostMatrix HostMatrix::random(std::size_t rows, std::size_t columns, std::mt19937_64& generator) {
  HostMatrix m{rows, columns, std::vector<float>(rows * columns)};
  for (float& v : m.values) {
    // The top 24 bits of a 64-bit draw: an exact multiple of 2^-23 in [-1, 1).
    v = static_cast<float>(generator() >> 40) * 0x1p-23f - 1.0f;
  }
  return m;
}

// Row shards start at column 0, so the width is the largest column count. The height is the
// furthest row end: shards at rows 0..3 and 4..7 give 8 rows.
std::pair<std::size_t, std::size_t> covered_extent(std::span<const RowShardPlacement> shards) {
  std::size_t rows = 0;
  std::size_t columns = 0;
  for (const RowShardPlacement& s : shards) {
    rows = std::max<std::size_t>(rows, std::size_t{s.row_start} + s.rows);
    columns = std::max<std::size_t>(columns, s.columns);
  }
  return {rows, columns};
}

// Each dimension is the furthest block end. A block with row_start 64, rows 32, column_start 32
// and columns 32 makes the extent at least 96 x 64.
std::pair<std::size_t, std::size_t> covered_extent(std::span<const BlockPlacement> blocks) {
  std::size_t rows = 0;
  std::size_t columns = 0;
  for (const BlockPlacement& b : blocks) {
    rows = std::max<std::size_t>(rows, std::size_t{b.row_start} + b.rows);
    columns = std::max<std::size_t>(columns, std::size_t{b.column_start} + b.columns);
  }
  return {rows, columns};
}

void render_debug(std::string& out, const HostMatrix& matrix) {
  DebugRecord(out, "HostMatrix")
      .field("rows", matrix.rows)
      .field("columns", matrix.columns)
      .field("values", matrix.values);
}

EmulationResult<void> write_row_shards(Machine& machine, std::span<const RowShardPlacement> shards,
                                       const HostMatrix& matrix) {
  VORN_ASSIGN_OR_RETURN(const auto extent, shard_extent(shards));
  const auto [rows, columns] = extent;
  // checked_mul fails on overflow. Either that or a size mismatch rejects the matrix before at()
  // can index past values.
  const auto elements = checked_mul(matrix.rows, matrix.columns);
  if (!elements || matrix.values.size() != *elements)
    return matrix_error(fmt::format("matrix holds {} values for {} x {}", matrix.values.size(),
                                    matrix.rows, matrix.columns));
  // The matrix must match the covered extent exactly, not just fit inside it.
  if (matrix.rows != rows || matrix.columns != columns)
    return matrix_error(fmt::format("matrix is {} x {}, the shards cover {} x {}", matrix.rows,
                                    matrix.columns, rows, columns));
  std::vector<Staged> staged;
  staged.reserve(shards.size());
  for (const RowShardPlacement& s : shards) {
    Staged& out = staged.emplace_back(
        Staged{s.tile, s.address, std::vector<std::uint8_t>(row_shard_bytes(s))});
    for (std::size_t i = 0; i < s.rows; ++i) {
      for (std::size_t j = 0; j < s.columns; ++j)
        encode(out.bytes.data() + 2 * row_shard_element(i, j, s.rows, s.columns),
               matrix.at(s.row_start + i, j), ElementEncoding::f16());
    }
  }
  // Row shard errors pass through unchanged, without shard coordinates.
  return store_all(machine, staged, [](std::size_t, EmulationError error) { return error; });
}

EmulationResult<HostMatrix> read_row_shards(const Machine& machine,
                                            std::span<const RowShardPlacement> shards) {
  VORN_ASSIGN_OR_RETURN(const auto extent, shard_extent(shards));
  const auto [rows, columns] = extent;
  HostMatrix out = unwritten(rows, columns);
  std::vector<std::uint8_t> bytes;
  // One buffer is reused for every shard, resized to each shard's byte count.
  for (const RowShardPlacement& s : shards) {
    bytes.resize(row_shard_bytes(s));
    VORN_TRY(machine.read(s.tile, s.address, bytes));
    for (std::size_t i = 0; i < s.rows; ++i) {
      for (std::size_t j = 0; j < s.columns; ++j)
        out.values[(s.row_start + i) * columns + j] = decode(
            bytes.data() + 2 * row_shard_element(i, j, s.rows, s.columns), ElementEncoding::f16());
    }
  }
  return out;
}

ElementEncoding ElementEncoding::activations(const GemmDataType& type) {
  // Only an F32 GEMM type keeps activations in FP32. Every other type stores them as FP16.
  return type.as<GemmDataType::F32>() ? f32() : f16();
}

ElementEncoding ElementEncoding::weights(const GemmDataType& type) {
  // Weights are stored as F8 with the type's weight scale only when the type expands weights.
  // Otherwise they use the activation encoding.
  return type.expands_weights() ? f8(type.weight_scale()) : activations(type);
}

std::size_t ElementEncoding::bytes() const {
  return std::visit(Overloaded{[](const F32&) -> std::size_t { return 4; },
                               [](const F16&) -> std::size_t { return 2; },
                               [](const F8&) -> std::size_t { return 1; }},
                    value);
}

float ElementEncoding::stored(float v) const {
  // Four bytes hold the widest encoding, F32.
  std::uint8_t element[4] = {};
  encode(element, v, *this);
  return decode(element, *this);
}

void render_debug(std::string& out, const ElementEncoding& encoding) {
  std::visit(Overloaded{[&](const ElementEncoding::F32&) { out += "F32"; },
                        [&](const ElementEncoding::F16&) { out += "F16"; },
                        [&](const ElementEncoding::F8& f8) {
                          DebugRecord(out, "F8").field("scale", f8.scale);
                        }},
             encoding.value);
}

HostMatrix stored_values(const HostMatrix& matrix, const ElementEncoding& encoding) {
  HostMatrix out = matrix;
  // FP32 keeps every value as it is: the copy alone.
  if (encoding.as<ElementEncoding::F32>() == nullptr) {
    for (float& v : out.values)
      v = encoding.stored(v);
  }
  return out;
}

EmulationResult<void> write_blocks(Machine& machine, std::span<const BlockPlacement> blocks,
                                   const ElementEncoding& encoding, const HostMatrix& matrix,
                                   std::string_view name) {
  // The extent comes only from the blocks, so a matrix is accepted only if the blocks reach
  // exactly its last row and column.
  const auto [rows, columns] = covered_extent(blocks);
  const auto elements = checked_mul(matrix.rows, matrix.columns);
  if (!elements) {
    return matrix_error(fmt::format("{} matrix of {} x {} values overflows the element count", name,
                                    matrix.rows, matrix.columns));
  }
  if (matrix.values.size() != *elements) {
    return matrix_error(fmt::format("{} matrix holds {} values for {} x {}", name,
                                    matrix.values.size(), matrix.rows, matrix.columns));
  }
  if (matrix.rows != rows || matrix.columns != columns) {
    return matrix_error(fmt::format("{} matrix is {} x {}, the plan's blocks cover {} x {}", name,
                                    matrix.rows, matrix.columns, rows, columns));
  }
  const std::size_t element = encoding.bytes();
  std::vector<Staged> staged;
  staged.reserve(blocks.size());
  for (const BlockPlacement& b : blocks) {
    Staged& out = staged.emplace_back(Staged{
        b.tile, b.address, std::vector<std::uint8_t>(std::size_t{b.rows} * b.columns * element)});
    // at walks the staged bytes one element at a time, so each block is stored row-major and
    // densely packed with no padding.
    std::uint8_t* at = out.bytes.data();
    for (std::size_t r = 0; r < b.rows; ++r) {
      for (std::size_t c = 0; c < b.columns; ++c, at += element)
        encode(at, matrix.at(b.row_start + r, b.column_start + c), encoding);
    }
  }
  // Rewraps the machine's memory message with the matrix name and block coordinates, for example
  // "left block (1, 2): ...", using the index store_all reports.
  return store_all(machine, staged, [&](std::size_t i, EmulationError error) {
    return EmulationError::memory(fmt::format("{} block ({}, {}): {}", name, blocks[i].block_row,
                                              blocks[i].block_column,
                                              error.as<EmulationError::Memory>()->message));
  });
}

// No shape is checked here. The result is exactly the extent the blocks cover, and any element
// outside every block stays NaN.
EmulationResult<HostMatrix> read_blocks(const Machine& machine,
                                        std::span<const BlockPlacement> blocks,
                                        const ElementEncoding& encoding, std::string_view name) {
  const auto [rows, columns] = covered_extent(blocks);
  HostMatrix out = unwritten(rows, columns);
  const std::size_t element = encoding.bytes();
  std::vector<std::uint8_t> bytes;
  for (const BlockPlacement& b : blocks) {
    bytes.resize(std::size_t{b.rows} * b.columns * element);
    // A failed read stops at once, and the error carries the block's name and coordinates like the
    // write path.
    if (auto read = machine.read(b.tile, b.address, bytes); !read) {
      return std::unexpected(EmulationError::memory(
          fmt::format("{} block ({}, {}): {}", name, b.block_row, b.block_column,
                      read.error().as<EmulationError::Memory>()->message)));
    }
    const std::uint8_t* at = bytes.data();
    for (std::size_t r = 0; r < b.rows; ++r) {
      for (std::size_t c = 0; c < b.columns; ++c, at += element)
        out.values[(b.row_start + r) * columns + b.column_start + c] = decode(at, encoding);
    }
  }
  return out;
}

}  // namespace vorn::emulator
