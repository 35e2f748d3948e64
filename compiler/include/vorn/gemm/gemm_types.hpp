// Element types of the blocked matrix products and the Vorn21 SRAM facts the
// GEMM planners place their buffers by (the bounds are the Vorn21 constants of
// the memory policy).
//
// `GemmDataType` is a two-byte value: its per-type facts (element widths,
// kernel family, weight expansion) are pure functions of the variant. The SRAM
// constants name the fixed areas every GEMM tile uses: received copies land in
// the exchange window, accumulators and expanded weights in the interleaved
// region.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/common/kernels.hpp"
#include "vorn/memory/policy.hpp"

namespace vorn {

// The element types of a blocked matrix product.
struct GemmDataType {
  // Activations, weights and results in FP16.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // FP16 activations and results; weights stored as FP8 and expanded to FP16
  // before use, with `scale` passed to the expansion kernel.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // Everything in FP32.
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  std::variant<F16, F16F8Weights, F32> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is a data type;
  // the default is F32, the graph compiler's element type.
  GemmDataType(F16 v) : value(v) {}
  GemmDataType(F16F8Weights v) : value(v) {}
  GemmDataType(F32 v = {}) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  static GemmDataType f16() { return F16{}; }
  static GemmDataType f16_f8_weights(std::int8_t scale) { return F16F8Weights{scale}; }
  static GemmDataType f32() { return F32{}; }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // Prefix of the GEMM kernel operation names: "gemm_f16" or "gemm_f32".
  std::string_view kernel_name() const;
  // Element type of the GEMM kernels: F32, or F16 for both FP16 types.
  kernels::GemmElement kernel_element() const;
  // Bytes of a left-operand, accumulator and output element.
  std::uint32_t element_bytes() const;
  // Stored bytes of a right-operand (weight) element.
  std::uint32_t weight_element_bytes() const;
  // Whether weights are expanded to FP16 before the GEMM reads them.
  bool expands_weights() const;
  // The expansion scale; 0 for types that do not expand.
  std::int8_t weight_scale() const;

  bool operator==(const GemmDataType&) const = default;
};

// `F16`, `F16F8Weights { scale: -3 }` or `F32`.
void render_debug(std::string& out, const GemmDataType& type);

}  // namespace vorn
