// The kernels this library names in `SpecializationKey::operation`, as typed
// records.
//
// The kernels themselves run on the tiles and are not part of the library; a
// command names one of them and passes its shape, arguments and addresses.
// `KernelName` holds one record per kernel family with the fields that select
// the variant (element type, phase, size class, merge role, ...). Emitting
// code builds a record and formats it with `format_kernel_name`; consumers
// read a name back with `parse_kernel_name`. The spelling of every name lives
// only in this file's implementation, so the set of kernels the device library
// must provide is stated once: `every_kernel_name` lists it.
//
// Invariants: `parse_kernel_name(format_kernel_name(k)) == k` for every record
// `k`, and `parse_kernel_name` accepts exactly the formatted names of
// `every_kernel_name`. Parsing fails with `CompileError::Graph`
// "unknown kernel name \"{name}\"" for anything else and allocates only for
// that message. All functions are pure; formatting and parsing cost is linear
// in the name's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/common/error.hpp"

namespace vorn::kernels {

// ---- Fields ----------------------------------------------------------------

// The graph operations the graph compiler runs one command per tile for.
enum class GraphOperation : std::uint8_t {
  MatMul,
  Add,
  Mul,
  Reshape,
  Transpose,
  LayerNorm,
  Softmax,
  Gelu
};
// Element type of a blocked GEMM kernel (FP8 weights are expanded to F16
// before the GEMM reads them).
enum class GemmElement : std::uint8_t { F32, F16 };
// Whether a GEMM kernel writes its accumulator (first inner block) or adds to it.
enum class GemmPhase : std::uint8_t { Init, Accumulate };
// Size class of a block: GEMM rows (`Small` for the planner's base rows,
// `Large` for the taller balanced blocks); attention query and key blocks
// (`Large` for a full block, `Small` for a shorter one).
enum class SizeClass : std::uint8_t { Small, Large };
// Position of a key block in the attention merge: the only block, the first,
// an inner one or the last of several.
enum class MergeRole : std::uint8_t { Single, Initial, Middle, Final };
// GeLU of a C16 GEMM output block, written as FP16 A16 blocks or as the A8
// input of an FP32 GEMM; the tanh form, except ErfF16C16ToA16, which
// computes x Φ(x) with the error function.
enum class GeluForm : std::uint8_t { F16C16ToA16, C16ToA8, ErfF16C16ToA16 };
// The operand a head is packed into.
enum class AttentionOperand : std::uint8_t { Query, Key, Value };

void render_debug(std::string& out, GraphOperation value);
void render_debug(std::string& out, GemmElement value);
void render_debug(std::string& out, GemmPhase value);
void render_debug(std::string& out, SizeClass value);
void render_debug(std::string& out, MergeRole value);
void render_debug(std::string& out, GeluForm value);
void render_debug(std::string& out, AttentionOperand value);

// ---- Families --------------------------------------------------------------

// A graph operation's share of its output ("matmul", "add", ...).
struct GraphKernel {
  GraphOperation operation = GraphOperation::MatMul;
  bool operator==(const GraphKernel&) const = default;
};
// Blocked GEMM: left block × right block written into (init) or added to
// (accumulate) the accumulator.
struct Gemm {
  GemmElement element = GemmElement::F32;
  GemmPhase phase = GemmPhase::Init;
  SizeClass rows = SizeClass::Small;
  bool operator==(const Gemm&) const = default;
};
// Expands an FP8 weight block to FP16 with the scale argument.
struct ExpandF8ToF16 {
  bool operator==(const ExpandF8ToF16&) const = default;
};
// Copies a number of 64-bit words from input to output.
struct CopyU64 {
  bool operator==(const CopyU64&) const = default;
};
// Adds the bias row to a C16 output block.
struct AddBiasF16C16 {
  bool operator==(const AddBiasF16C16&) const = default;
};
// Row-wise affine layer norm with the scale/shift pair.
struct LayerNormAffineF16 {
  bool operator==(const LayerNormAffineF16&) const = default;
};
// GeLU of a GEMM output block, written in the next GEMM's input layout.
struct Gelu {
  GeluForm form = GeluForm::F16C16ToA16;
  bool operator==(const Gelu&) const = default;
};
// Element-wise FP16 add into the destination row shard.
struct AddF16 {
  bool operator==(const AddF16&) const = default;
};
// Attention scores of a query block against a key block.
struct AttentionQkInit {
  SizeClass query = SizeClass::Large;
  bool operator==(const AttentionQkInit&) const = default;
};
// Softmax weights of one block of scores.
struct AttentionSoftmax {
  SizeClass query = SizeClass::Large;
  SizeClass key = SizeClass::Large;
  bool operator==(const AttentionSoftmax&) const = default;
};
// Weighted values of one key block.
struct AttentionPvInit {
  SizeClass query = SizeClass::Large;
  bool operator==(const AttentionPvInit&) const = default;
};
// FP32 merge of one block's weighted values into the accumulator.
struct AttentionMerge {
  SizeClass query = SizeClass::Large;
  MergeRole role = MergeRole::Single;
  bool operator==(const AttentionMerge&) const = default;
};
// FP32 accumulator to the FP16 output.
struct AttentionF32ToF16 {
  bool operator==(const AttentionF32ToF16&) const = default;
};
// Copies one head's panels of a row shard into an attention buffer.
struct AttentionPack {
  AttentionOperand operand = AttentionOperand::Query;
  bool operator==(const AttentionPack&) const = default;
};
// Copies one head's attention output back into a row shard.
struct AttentionUnpackHead {
  bool operator==(const AttentionUnpackHead&) const = default;
};
// Copies a range of rows and 16-column panels of a row shard into an A16
// block, the layout a GEMM reads as its left input.
struct RowShardToA16Block {
  bool operator==(const RowShardToA16Block&) const = default;
};
// Copies a C16 block, the layout a GEMM writes, into a range of rows and
// 16-column panels of a row shard.
struct C16BlockToRowShard {
  bool operator==(const C16BlockToRowShard&) const = default;
};

void render_debug(std::string& out, const GraphKernel& kernel);
void render_debug(std::string& out, const Gemm& kernel);
void render_debug(std::string& out, const ExpandF8ToF16& kernel);
void render_debug(std::string& out, const CopyU64& kernel);
void render_debug(std::string& out, const AddBiasF16C16& kernel);
void render_debug(std::string& out, const LayerNormAffineF16& kernel);
void render_debug(std::string& out, const Gelu& kernel);
void render_debug(std::string& out, const AddF16& kernel);
void render_debug(std::string& out, const AttentionQkInit& kernel);
void render_debug(std::string& out, const AttentionSoftmax& kernel);
void render_debug(std::string& out, const AttentionPvInit& kernel);
void render_debug(std::string& out, const AttentionMerge& kernel);
void render_debug(std::string& out, const AttentionF32ToF16& kernel);
void render_debug(std::string& out, const AttentionPack& kernel);
void render_debug(std::string& out, const AttentionUnpackHead& kernel);
void render_debug(std::string& out, const RowShardToA16Block& kernel);
void render_debug(std::string& out, const C16BlockToRowShard& kernel);

// ---- Names -----------------------------------------------------------------

// One kernel: its family and the fields that select its variant.
struct KernelName {
  using Value = std::variant<GraphKernel, Gemm, ExpandF8ToF16, CopyU64, AddBiasF16C16,
                             LayerNormAffineF16, Gelu, AddF16, AttentionQkInit, AttentionSoftmax,
                             AttentionPvInit, AttentionMerge, AttentionF32ToF16, AttentionPack,
                             AttentionUnpackHead, RowShardToA16Block, C16BlockToRowShard>;
  Value value;

  // NOLINTBEGIN(google-explicit-constructor): each family is a kernel name.
  KernelName(GraphKernel v = {}) : value(v) {}
  KernelName(Gemm v) : value(v) {}
  KernelName(ExpandF8ToF16 v) : value(v) {}
  KernelName(CopyU64 v) : value(v) {}
  KernelName(AddBiasF16C16 v) : value(v) {}
  KernelName(LayerNormAffineF16 v) : value(v) {}
  KernelName(Gelu v) : value(v) {}
  KernelName(AddF16 v) : value(v) {}
  KernelName(AttentionQkInit v) : value(v) {}
  KernelName(AttentionSoftmax v) : value(v) {}
  KernelName(AttentionPvInit v) : value(v) {}
  KernelName(AttentionMerge v) : value(v) {}
  KernelName(AttentionF32ToF16 v) : value(v) {}
  KernelName(AttentionPack v) : value(v) {}
  KernelName(AttentionUnpackHead v) : value(v) {}
  KernelName(RowShardToA16Block v) : value(v) {}
  KernelName(C16BlockToRowShard v) : value(v) {}
  // NOLINTEND(google-explicit-constructor)

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  bool operator==(const KernelName&) const = default;
};

// Renders the family record, e.g. `Gemm { element: F32, phase: Init, rows: Small }`.
void render_debug(std::string& out, const KernelName& name);

// The exact name the device library knows the kernel by, such as
// "gemm_f32_init_small_rows" or "attention_merge_large_query_final_block_f16".
std::string format_kernel_name(const KernelName& name);

// The record `text` names; `CompileError::Graph` "unknown kernel name \"{text}\""
// for an empty, unknown or malformed name (a wrong prefix or suffix, an
// unknown size class or role, trailing characters).
[[nodiscard]] Result<KernelName> parse_kernel_name(std::string_view text);

// Every kernel the library can name, family by family in `KernelName::Value`
// order, each family's fields varied in declaration order (the last field
// fastest). 46 names; no two format alike.
std::vector<KernelName> every_kernel_name();

// Names that emitting code and messages read without building a record; both
// agree with `format_kernel_name`.
// "matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax" or "gelu".
std::string_view graph_operation_name(GraphOperation operation);
// The family the GEMM kernel names start with: "gemm_f32" or "gemm_f16".
std::string_view gemm_family_name(GemmElement element);

}  // namespace vorn::kernels
