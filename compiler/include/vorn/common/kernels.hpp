// The kernel families this library names in `SpecializationKey::operation`.
//
// The kernels themselves run on the tiles and are not part of the library; a
// command names one of these families and passes its shape, arguments and
// addresses. Emitting code uses these constants rather than spelling names, so
// the set of families the device library must provide is stated once, here.
#pragma once

#include <string_view>

namespace vorn::kernels {

// Graph operations compiled one command per tile (the names of operation_name).
inline constexpr std::string_view MATMUL = "matmul";
inline constexpr std::string_view ADD = "add";
inline constexpr std::string_view MUL = "mul";
inline constexpr std::string_view RESHAPE = "reshape";
inline constexpr std::string_view TRANSPOSE = "transpose";
inline constexpr std::string_view LAYER_NORM = "layer_norm";
inline constexpr std::string_view SOFTMAX = "softmax";
inline constexpr std::string_view GELU = "gelu";

// Blocked GEMM: init writes left x right into the accumulator, accumulate adds
// it; the full names carry the element type and row-size variant after these
// prefixes.
inline constexpr std::string_view GEMM_F32_PREFIX = "gemm_f32_";
inline constexpr std::string_view GEMM_F16_PREFIX = "gemm_f16_";
// Expands an FP8 weight block to FP16 with the scale argument.
inline constexpr std::string_view EXPAND_F8_F143_TO_F16 = "expand_f8_f143_to_f16";
// Copies a number of 64-bit words from input to output.
inline constexpr std::string_view COPY_U64 = "copy_u64";
// Adds the bias row to a C16 output block.
inline constexpr std::string_view ADD_BIAS_F16_C16 = "add_bias_f16_c16";
// Row-wise affine layer norm with the scale/shift pair.
inline constexpr std::string_view LAYER_NORM_AFFINE_F16 = "layer_norm_affine_f16";
// GeLU of a GEMM output block, written in the next GEMM's input layout.
inline constexpr std::string_view GELU_F16_C16_TO_A16 = "gelu_f16_c16_to_a16";
inline constexpr std::string_view GELU_C16_TO_A8 = "gelu_c16_to_a8";
// Element-wise add into the destination row shard.
inline constexpr std::string_view ADD_F16 = "add_f16";
// FlashAttention steps; the first four are prefixes of variant names.
inline constexpr std::string_view ATTENTION_QK_INIT_PREFIX = "attention_qk_init_";
inline constexpr std::string_view ATTENTION_SOFTMAX_PREFIX = "attention_softmax_";
inline constexpr std::string_view ATTENTION_PV_INIT_PREFIX = "attention_pv_init_";
inline constexpr std::string_view ATTENTION_MERGE_PREFIX = "attention_merge_";
inline constexpr std::string_view ATTENTION_F32_TO_F16 = "attention_f32_to_f16";
inline constexpr std::string_view ATTENTION_PACK_QUERY_F16 = "attention_pack_query_f16";
inline constexpr std::string_view ATTENTION_PACK_KEY_F16 = "attention_pack_key_f16";
inline constexpr std::string_view ATTENTION_PACK_VALUE_F16 = "attention_pack_value_f16";
inline constexpr std::string_view ATTENTION_UNPACK_HEAD_F16 = "attention_unpack_head_f16";

}  // namespace vorn::kernels
