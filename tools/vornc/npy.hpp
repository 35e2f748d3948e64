// NumPy's .npy files of float32 values, as vornc reads inputs and writes
// outputs: format versions 1.0 to 3.0, little-endian '<f4', C order.
//
// Reading checks the magic, the version, the header's length, its
// dictionary (descr, fortran_order, shape: every dimension a non-negative
// integer whose product fits) and that the data is exactly the shape's
// values; any failure is a one-line message naming the file. Writing gives
// version 1.0 with the header padded to a multiple of 64 bytes, as NumPy
// writes it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vornc {

struct NpyArray {
  std::vector<std::size_t> shape;  // empty for a scalar
  std::vector<float> values;       // the product of the shape, in C order

  bool operator==(const NpyArray&) const = default;
};

// The array in `path`, or why it is not one.
[[nodiscard]] std::expected<NpyArray, std::string> read_npy(const std::string& path);

// The array parsed from the bytes of a file named `path` (for messages).
[[nodiscard]] std::expected<NpyArray, std::string> parse_npy(const std::string& bytes,
                                                             const std::string& path);

// Writes `array` to `path`; the message when it cannot.
[[nodiscard]] std::expected<void, std::string> write_npy(const std::string& path,
                                                         const NpyArray& array);

}  // namespace vornc
