#include "graph/reference_products.hpp"

#include <algorithm>
#include <cstring>

// GCC and clang both compile a function for AVX2 on request and tell at run
// time whether the processor has it; elsewhere only the portable width runs.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORN_REFERENCE_AVX2 1
#endif

namespace vorn::reference {
namespace {

// Independent outputs of one row, one per lane. Vectors are only ever local
// values, never arguments, so no function's calling convention depends on
// the width the caller was compiled for.
using Lanes4 = float __attribute__((vector_size(4 * sizeof(float))));
using Lanes8 = float __attribute__((vector_size(8 * sizeof(float))));

constexpr std::size_t BLOCK_ROWS = 6;      // rows of a register block
constexpr std::size_t BLOCK_GROUPS = 2;    // vectors of columns of a register block
constexpr std::size_t INNER_BLOCK = 512;   // inner steps between stores to `out`
constexpr std::size_t COLUMN_BLOCK = 128;  // columns swept per row block

const float* row_of(ConstMatrixView m, std::size_t r) {
  return m.data + r * m.stride;
}

float* row_of(MatrixView m, std::size_t r) {
  return m.data + r * m.stride;
}

// Adds the terms k = first .. first + count - 1 to the ROWS x (GROUPS x
// lanes) outputs at (r, c).
template <class Lanes, std::size_t ROWS, std::size_t GROUPS>
[[gnu::always_inline]] inline void accumulate_block(ConstMatrixView left, ConstMatrixView right,
                                                    MatrixView out, std::size_t r, std::size_t c,
                                                    std::size_t first, std::size_t count) {
  constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);
  Lanes sums[ROWS][GROUPS];
  for (std::size_t i = 0; i < ROWS; ++i) {
    for (std::size_t g = 0; g < GROUPS; ++g)
      std::memcpy(&sums[i][g], row_of(out, r + i) + c + g * LANES, sizeof(Lanes));
  }
  for (std::size_t k = first; k < first + count; ++k) {
    const float* right_row = row_of(right, k) + c;
    Lanes b[GROUPS];
    for (std::size_t g = 0; g < GROUPS; ++g)
      std::memcpy(&b[g], right_row + g * LANES, sizeof(Lanes));
    for (std::size_t i = 0; i < ROWS; ++i) {
      // value - 0 is value exactly, signed zeros and NaNs included; the
      // compiler makes it a single broadcast.
      const Lanes a = row_of(left, r + i)[k] - Lanes{};
      for (std::size_t g = 0; g < GROUPS; ++g)
        sums[i][g] = a * b[g] + sums[i][g];
    }
  }
  for (std::size_t i = 0; i < ROWS; ++i) {
    for (std::size_t g = 0; g < GROUPS; ++g)
      std::memcpy(row_of(out, r + i) + c + g * LANES, &sums[i][g], sizeof(Lanes));
  }
}

// The same for the columns c .. c + columns - 1 of row r, one at a time.
[[gnu::always_inline]] inline void accumulate_columns(ConstMatrixView left, ConstMatrixView right,
                                                      MatrixView out, std::size_t r, std::size_t c,
                                                      std::size_t columns, std::size_t first,
                                                      std::size_t count) {
  const float* left_row = row_of(left, r);
  float* out_row = row_of(out, r);
  for (std::size_t j = c; j < c + columns; ++j) {
    float sum = out_row[j];
    for (std::size_t k = first; k < first + count; ++k)
      sum = left_row[k] * row_of(right, k)[j] + sum;
    out_row[j] = sum;
  }
}

// Adds the terms k = first .. first + count - 1 to rows r .. r + ROWS - 1,
// columns c_begin .. c_end - 1: whole register blocks, then one vector, then
// single columns.
template <class Lanes, std::size_t ROWS>
[[gnu::always_inline]] inline void accumulate_rows(ConstMatrixView left, ConstMatrixView right,
                                                   MatrixView out, std::size_t r,
                                                   std::size_t c_begin, std::size_t c_end,
                                                   std::size_t first, std::size_t count) {
  constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);
  std::size_t c = c_begin;
  for (; c + BLOCK_GROUPS * LANES <= c_end; c += BLOCK_GROUPS * LANES)
    accumulate_block<Lanes, ROWS, BLOCK_GROUPS>(left, right, out, r, c, first, count);
  for (; c + LANES <= c_end; c += LANES)
    accumulate_block<Lanes, ROWS, 1>(left, right, out, r, c, first, count);
  if (c < c_end) {
    for (std::size_t i = 0; i < ROWS; ++i)
      accumulate_columns(left, right, out, r + i, c, c_end - c, first, count);
  }
}

template <class Lanes>
[[gnu::always_inline]] inline void accumulate_blocked(ConstMatrixView left, ConstMatrixView right,
                                                      MatrixView out, std::size_t rows,
                                                      std::size_t inner, std::size_t columns) {
  for (std::size_t first = 0; first < inner; first += INNER_BLOCK) {
    const std::size_t count = std::min(INNER_BLOCK, inner - first);
    for (std::size_t c = 0; c < columns; c += COLUMN_BLOCK) {
      const std::size_t c_end = std::min(columns, c + COLUMN_BLOCK);
      std::size_t r = 0;
      for (; r + BLOCK_ROWS <= rows; r += BLOCK_ROWS)
        accumulate_rows<Lanes, BLOCK_ROWS>(left, right, out, r, c, c_end, first, count);
      for (; r < rows; ++r)
        accumulate_rows<Lanes, 1>(left, right, out, r, c, c_end, first, count);
    }
  }
}

void accumulate_four(ConstMatrixView left, ConstMatrixView right, MatrixView out, std::size_t rows,
                     std::size_t inner, std::size_t columns) {
  accumulate_blocked<Lanes4>(left, right, out, rows, inner, columns);
}

#ifdef VORN_REFERENCE_AVX2
// The whole blocked product is inlined here, so its eight-lane vectors are
// AVX2 registers.
[[gnu::target("avx2")]] void accumulate_eight(ConstMatrixView left, ConstMatrixView right,
                                              MatrixView out, std::size_t rows, std::size_t inner,
                                              std::size_t columns) {
  accumulate_blocked<Lanes8>(left, right, out, rows, inner, columns);
}
#endif

}  // namespace

bool product_lanes_supported(ProductLanes lanes) {
  if (lanes == ProductLanes::Four)
    return true;
#ifdef VORN_REFERENCE_AVX2
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

void accumulate_product(ConstMatrixView left, ConstMatrixView right, MatrixView out,
                        std::size_t rows, std::size_t inner, std::size_t columns) {
  accumulate_product_with(ProductLanes::Eight, left, right, out, rows, inner, columns);
}

void accumulate_product_with(ProductLanes lanes, ConstMatrixView left, ConstMatrixView right,
                             MatrixView out, std::size_t rows, std::size_t inner,
                             std::size_t columns) {
#ifdef VORN_REFERENCE_AVX2
  if (lanes == ProductLanes::Eight && product_lanes_supported(ProductLanes::Eight)) {
    accumulate_eight(left, right, out, rows, inner, columns);
    return;
  }
#else
  (void)lanes;
#endif
  accumulate_four(left, right, out, rows, inner, columns);
}

}  // namespace vorn::reference
