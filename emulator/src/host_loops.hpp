// The loop order of the host references' matrix sums.
//
// A reference output (i, j) is a sum over k in increasing order, such as
// Σ_k a(i, k) × w(k, j); many outputs share each row of w. Visiting the terms
// output by output, or row i by row i, reads all of w again for every row:
// at board sizes that is gigabytes streamed from memory for every product.
// `for_each_term` visits the same terms, each output's still in increasing k,
// but a block of rows and a chunk of columns at a time, so one row of w is
// read from cache by every row of the block. Only the interleaving of
// different outputs changes, so every sum keeps its bits.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vorn::emulator::host_loops {

inline constexpr std::size_t ROW_BLOCK = 8;       // rows sharing each read of w
inline constexpr std::size_t COLUMN_CHUNK = 256;  // columns whose partial sums stay in cache

// Calls step(i, k, first, last) for every row i < rows and k < inner, and
// chunks [first, last) of the columns < columns, such that for each output
// (i, j) the calls that cover j come in increasing k. `step` adds term k to
// the outputs (i, first) .. (i, last − 1); its inner loop over j is the one
// to vectorise.
template <class Step>
void for_each_term(std::size_t rows, std::size_t inner, std::size_t columns, Step&& step) {
  for (std::size_t i0 = 0; i0 < rows; i0 += ROW_BLOCK) {
    const std::size_t i_end = std::min(rows, i0 + ROW_BLOCK);
    for (std::size_t first = 0; first < columns; first += COLUMN_CHUNK) {
      const std::size_t last = std::min(columns, first + COLUMN_CHUNK);
      for (std::size_t k = 0; k < inner; ++k) {
        for (std::size_t i = i0; i < i_end; ++i)
          step(i, k, first, last);
      }
    }
  }
}

}  // namespace vorn::emulator::host_loops
