// The single-precision matrix products of the encoder's host reference.
//
// out(r, c) += sum over k of left(r, k) x right(k, c), for k = 0, 1, … in
// increasing order, each step `sum = left x right + sum` on the value `out`
// held before the call (zeros for a plain product). Contraction is off for
// the whole project, so every product is rounded before its add: every output
// bit is that of the plain triple loop, on every machine.
//
// Speed comes only from what leaves that order alone: a block of 4 rows and
// two vectors of columns is summed in registers, lane by lane across
// independent columns; the inner dimension is cut into blocks whose partial
// sums go back to `out` between blocks (in increasing k, so every output still
// sees its terms in index order), which keeps each block's operands in cache.
// On x86-64 processors with AVX2 the vectors hold 8 columns, elsewhere 4; the
// results are the same, since IEEE multiplication and addition round alike at
// any width.
//
// Operands are row-major views into larger matrices, each with its own row
// stride; `left` is rows x inner, `right` inner x columns and `out` rows x
// columns. The views must not overlap `out`. No allocation, no failure.
#pragma once

#include <cstddef>

namespace vorn::reference {

// A row-major matrix inside a larger one: element (r, c) at
// data[r * stride + c].
struct ConstMatrixView {
  const float* data = nullptr;
  std::size_t stride = 0;
};

struct MatrixView {
  float* data = nullptr;
  std::size_t stride = 0;
};

// The vector width a product runs with.
enum class ProductLanes { Four, Eight };

// Whether this processor runs products with `lanes`: four always, eight on
// x86-64 with AVX2.
[[nodiscard]] bool product_lanes_supported(ProductLanes lanes);

// out += left x right with the widest supported vectors.
void accumulate_product(ConstMatrixView left, ConstMatrixView right, MatrixView out,
                        std::size_t rows, std::size_t inner, std::size_t columns);

// The same with `lanes` (tests compare the widths); four where eight are not
// supported.
void accumulate_product_with(ProductLanes lanes, ConstMatrixView left, ConstMatrixView right,
                             MatrixView out, std::size_t rows, std::size_t inner,
                             std::size_t columns);

}  // namespace vorn::reference
