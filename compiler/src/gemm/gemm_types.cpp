/*
 * GemmDataType holds one of three forms: F16, F16F8Weights carrying a signed scale, or F32. Its
 * methods derive the GEMM kernel element, the activation and weight byte widths, whether weights
 * need expanding, and the scale from whichever form is held.
 */
#include "vorn/gemm/gemm_types.hpp"

#include "vorn/common/kernels.hpp"
#include "vorn/support/debug.hpp"
#include "vorn/support/overloaded.hpp"

namespace vorn {

static_assert(sizeof(GemmDataType) == 2, "a GEMM data type is a discriminant and one byte");

std::string_view GemmDataType::kernel_name() const {
  return kernels::gemm_family_name(kernel_element());
}

// F32 maps to the F32 kernel element; both F16 and F16F8Weights map to F16.
kernels::GemmElement GemmDataType::kernel_element() const {
  // FP8 weights are expanded to FP16 before a GEMM kernel reads them.
  return std::holds_alternative<F32>(value) ? kernels::GemmElement::F32 : kernels::GemmElement::F16;
}

std::uint32_t GemmDataType::element_bytes() const {
  return std::holds_alternative<F32>(value) ? 4 : 2;
}

// This differs from element_bytes only for FP8 weights, which take 1 byte as stored instead of the
// 2 they occupy once expanded.
std::uint32_t GemmDataType::weight_element_bytes() const {
  return std::visit(Overloaded{
                        [](F16) -> std::uint32_t { return 2; },
                        [](F16F8Weights) -> std::uint32_t { return 1; },
                        [](F32) -> std::uint32_t { return 4; },
                    },
                    value);
}

bool GemmDataType::expands_weights() const {
  return std::holds_alternative<F16F8Weights>(value);
}

// Forms other than F16F8Weights report a scale of 0.
std::int8_t GemmDataType::weight_scale() const {
  const auto* fp8 = as<F16F8Weights>();
  return fp8 != nullptr ? fp8->scale : std::int8_t{0};
}

void render_debug(std::string& out, const GemmDataType& type) {
  std::visit(Overloaded{
                 [&](GemmDataType::F16) { out += "F16"; },
                 [&](GemmDataType::F16F8Weights v) {
                   DebugRecord(out, "F16F8Weights").field("scale", v.scale);
                 },
                 [&](GemmDataType::F32) { out += "F32"; },
             },
             type.value);
}

}  // namespace vorn
