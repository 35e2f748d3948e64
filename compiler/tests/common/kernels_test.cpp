/*
 * Tests the two-way mapping between kernel records and the names the device library uses for them.
 * A hand-written table fixes every expected name and the enumeration order. Further tests check
 * that formatting never gives two records the same name and that parsing inverts it. Malformed or
 * nearly right names must fail with an unknown-name graph error that carries the whole input. A
 * seeded random-edit search must agree with a brute-force set of valid names. The remaining tests
 * pin debug rendering with field names, and equality that compares both the family and its fields.
 */
#include "vorn/common/kernels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vorn/testing/matchers.hpp"

namespace vorn::kernels {
namespace {

using testing::FailedWith;
using testing::HasValue;

// Pairs a kernel record with the exact name the device library uses for it.
struct NamedKernel {
  KernelName kernel;
  const char* name;
};

// The names the device library knows, spelled out.
const NamedKernel EXPECTED_NAMES[] = {
    {GraphKernel{GraphOperation::MatMul}, "matmul"},
    {GraphKernel{GraphOperation::Add}, "add"},
    {GraphKernel{GraphOperation::Mul}, "mul"},
    {GraphKernel{GraphOperation::Reshape}, "reshape"},
    {GraphKernel{GraphOperation::Transpose}, "transpose"},
    {GraphKernel{GraphOperation::LayerNorm}, "layer_norm"},
    {GraphKernel{GraphOperation::Softmax}, "softmax"},
    {GraphKernel{GraphOperation::Gelu}, "gelu"},
    {Gemm{GemmElement::F32, GemmPhase::Init, SizeClass::Small}, "gemm_f32_init_small_rows"},
    {Gemm{GemmElement::F32, GemmPhase::Init, SizeClass::Large}, "gemm_f32_init_large_rows"},
    {Gemm{GemmElement::F32, GemmPhase::Accumulate, SizeClass::Small},
     "gemm_f32_accumulate_small_rows"},
    {Gemm{GemmElement::F32, GemmPhase::Accumulate, SizeClass::Large},
     "gemm_f32_accumulate_large_rows"},
    {Gemm{GemmElement::F16, GemmPhase::Init, SizeClass::Small}, "gemm_f16_init_small_rows"},
    {Gemm{GemmElement::F16, GemmPhase::Init, SizeClass::Large}, "gemm_f16_init_large_rows"},
    {Gemm{GemmElement::F16, GemmPhase::Accumulate, SizeClass::Small},
     "gemm_f16_accumulate_small_rows"},
    {Gemm{GemmElement::F16, GemmPhase::Accumulate, SizeClass::Large},
     "gemm_f16_accumulate_large_rows"},
    {ExpandF8ToF16{}, "expand_f8_f143_to_f16"},
    {CopyU64{}, "copy_u64"},
    {AddBiasF16C16{}, "add_bias_f16_c16"},
    {LayerNormAffineF16{}, "layer_norm_affine_f16"},
    {Gelu{GeluForm::F16C16ToA16}, "gelu_f16_c16_to_a16"},
    {Gelu{GeluForm::C16ToA8}, "gelu_c16_to_a8"},
    {Gelu{GeluForm::ErfF16C16ToA16}, "gelu_erf_f16_c16_to_a16"},
    {AddF16{}, "add_f16"},
    {AttentionQkInit{SizeClass::Small}, "attention_qk_init_small_rows"},
    {AttentionQkInit{SizeClass::Large}, "attention_qk_init_large_rows"},
    {AttentionSoftmax{SizeClass::Small, SizeClass::Small},
     "attention_softmax_small_query_small_key_f16"},
    {AttentionSoftmax{SizeClass::Small, SizeClass::Large},
     "attention_softmax_small_query_large_key_f16"},
    {AttentionSoftmax{SizeClass::Large, SizeClass::Small},
     "attention_softmax_large_query_small_key_f16"},
    {AttentionSoftmax{SizeClass::Large, SizeClass::Large},
     "attention_softmax_large_query_large_key_f16"},
    {AttentionPvInit{SizeClass::Small}, "attention_pv_init_small_rows"},
    {AttentionPvInit{SizeClass::Large}, "attention_pv_init_large_rows"},
    {AttentionMerge{SizeClass::Small, MergeRole::Single},
     "attention_merge_small_query_single_block_f16"},
    {AttentionMerge{SizeClass::Small, MergeRole::Initial},
     "attention_merge_small_query_initial_block_f16"},
    {AttentionMerge{SizeClass::Small, MergeRole::Middle},
     "attention_merge_small_query_middle_block_f16"},
    {AttentionMerge{SizeClass::Small, MergeRole::Final},
     "attention_merge_small_query_final_block_f16"},
    {AttentionMerge{SizeClass::Large, MergeRole::Single},
     "attention_merge_large_query_single_block_f16"},
    {AttentionMerge{SizeClass::Large, MergeRole::Initial},
     "attention_merge_large_query_initial_block_f16"},
    {AttentionMerge{SizeClass::Large, MergeRole::Middle},
     "attention_merge_large_query_middle_block_f16"},
    {AttentionMerge{SizeClass::Large, MergeRole::Final},
     "attention_merge_large_query_final_block_f16"},
    {AttentionF32ToF16{}, "attention_f32_to_f16"},
    {AttentionPack{AttentionOperand::Query}, "attention_pack_query_f16"},
    {AttentionPack{AttentionOperand::Key}, "attention_pack_key_f16"},
    {AttentionPack{AttentionOperand::Value}, "attention_pack_value_f16"},
    {AttentionUnpackHead{}, "attention_unpack_head_f16"},
    {RowShardToA16Block{}, "row_shard_to_a16_block_f16"},
    {C16BlockToRowShard{}, "c16_block_to_row_shard_f16"},
};

// The error expected for any rejected name: a graph error that quotes the whole input text
// verbatim.
CompileError unknown(const std::string& text) {
  return CompileError::graph("unknown kernel name \"" + text + "\"");
}

// Checks both directions for every table row, then checks that every_kernel_name lists exactly
// these records in this order. A new kernel therefore needs its row at the matching position.
TEST(KernelNameTest, FormatsEveryKernelAsTheDeviceLibraryNamesIt) {
  for (const NamedKernel& expected : EXPECTED_NAMES) {
    EXPECT_EQ(format_kernel_name(expected.kernel), expected.name);
    EXPECT_THAT(parse_kernel_name(expected.name), HasValue(expected.kernel));
  }
  // The table above is the whole list, in the enumeration's order.
  std::vector<KernelName> expected;
  for (const NamedKernel& named : EXPECTED_NAMES)
    expected.push_back(named.kernel);
  EXPECT_EQ(every_kernel_name(), expected);
}

// Does not rely on the table. A name formatted twice would make parsing ambiguous, so each name
// must be new to the set and must parse back to the record that produced it.
TEST(KernelNameTest, EveryRecordRoundTripsThroughItsDistinctName) {
  const std::vector<KernelName> all = every_kernel_name();
  std::set<std::string> names;
  for (const KernelName& kernel : all) {
    const std::string name = format_kernel_name(kernel);
    EXPECT_TRUE(names.insert(name).second) << name << " is formatted twice";
    EXPECT_THAT(parse_kernel_name(name), HasValue(kernel)) << name;
  }
}

// Helpers that produce names without building a record must agree with format_kernel_name. A graph
// kernel's name is its operation's name, and every gemm name starts with its family name followed
// by an underscore.
TEST(KernelNameTest, NamesReadWithoutARecordAgreeWithTheFormatter) {
  for (const KernelName& kernel : every_kernel_name()) {
    if (const auto* graph = kernel.as<GraphKernel>()) {
      EXPECT_EQ(graph_operation_name(graph->operation), format_kernel_name(kernel));
    }
    if (const auto* gemm = kernel.as<Gemm>()) {
      EXPECT_TRUE(format_kernel_name(kernel).starts_with(
          std::string(gemm_family_name(gemm->element)) + "_"));
    }
  }
  EXPECT_EQ(gemm_family_name(GemmElement::F32), "gemm_f32");
  EXPECT_EQ(gemm_family_name(GemmElement::F16), "gemm_f16");
}

TEST(KernelNameTest, RejectsNearMisses) {
  // Each string is close to a valid name or is an unsupported variant of one. The list covers
  // empty, truncated and padded text, wrong case, unknown field values, swapped or missing parts,
  // and wrong element types. Every one must fail with the whole text quoted.
  const char* const near_misses[] = {
      "",
      "gemm",
      "gemm_f32",
      "gemm_f32_",
      "gemm_f32_init",
      "gemm_f32_init_small",
      "gemm_f32_init_small_rows_",
      "gemm_f32_init_small_rowsx",
      "gemm_f32_init_tall_rows",
      "gemm_f64_init_small_rows",
      "gemm_f32_accumulat_small_rows",
      "gemm__init_small_rows",
      "Gemm_f32_init_small_rows",
      " copy_u64",
      "copy_u64 ",
      "copy_u32",
      "matmul_",
      "add_",
      "add_f32",
      "add_bias_f16_c16_",
      "layer_norm_affine",
      "gelu_f16",
      "gelu_c16_to_a16",
      "expand_f8_f143_to_f32",
      "attention_qk_init_medium_rows",
      "attention_qk_init__rows",
      "attention_qk_init_small",
      "attention_softmax_small_query_small_key",
      "attention_softmax_small_query_key_f16",
      "attention_softmax_small_key_small_query_f16",
      "attention_merge_large_query_last_block_f16",
      "attention_merge_large_query_final_block_f32",
      "attention_merge_large_single_block_f16",
      "attention_pv_init_large_rows_f16",
      "attention_pack_head_f16",
      "attention_pack_query",
      "attention_unpack_query_f16",
      "attention_f16_to_f32",
  };
  for (const std::string text : near_misses)
    EXPECT_THAT(parse_kernel_name(text), FailedWith(unknown(text))) << text;
  // Built with an explicit length so the trailing NUL is part of the string. The test requires
  // this longer text to be rejected, so the parser must read the input by its full length.
  const std::string with_nul("copy_u64\0", 9);
  EXPECT_THAT(parse_kernel_name(with_nul), FailedWith(unknown(with_nul)));
}

// Random edits of real names: the parser accepts exactly the strings that are
// some kernel's name (the brute-force oracle), and then reads that kernel.
TEST(KernelNameTest, AcceptsExactlyTheFormattedNamesUnderRandomEdits) {
  std::vector<std::string> names;
  for (const KernelName& kernel : every_kernel_name())
    names.push_back(format_kernel_name(kernel));
  const std::set<std::string> oracle(names.begin(), names.end());
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";

  // The fixed seed keeps the trials reproducible. pick(n) returns a uniform index in [0, n-1] and
  // needs n above zero; that holds because names is non-empty and the position range is the length
  // plus one.
  std::mt19937 random(20240611);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::size_t accepted = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text = names[pick(names.size())];
    // One or two edits per trial, each at a position from 0 up to the current length inclusive.
    // Inserting at the end and cutting to empty are therefore both possible.
    const int edits = 1 + static_cast<int>(pick(2));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = pick(text.size() + 1);
      switch (pick(5)) {
        case 0:  // delete a character
          // A position equal to the length has no character to delete, so this edit then does
          // nothing.
          if (at < text.size())
            text.erase(at, 1);
          break;
        case 1:  // insert a character
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 2:  // replace a character
          if (at < text.size())
            text[at] = alphabet[pick(alphabet.size())];
          break;
        case 3:  // cut the name short
          text.resize(at);
          break;
        default: {  // splice a tail of another name onto a head of this one
          const std::string& other = names[pick(names.size())];
          // Clamping to the other name's length gives an empty tail when that name is shorter than
          // the head, leaving just the head.
          text = text.substr(0, at) + other.substr(std::min(at, other.size()));
          break;
        }
      }
    }
    const auto parsed = parse_kernel_name(text);
    // ASSERT stops at the first disagreement with the oracle and prints the quoted text. Accepted
    // strings must format back to themselves, and rejected strings must carry the unknown-name
    // error.
    ASSERT_EQ(parsed.has_value(), oracle.contains(text)) << '"' << text << '"';
    if (parsed) {
      ++accepted;
      EXPECT_EQ(format_kernel_name(*parsed), text);
    } else {
      EXPECT_EQ(parsed.error(), unknown(text));
    }
  }
  // The edits hit other valid names often enough to exercise both outcomes.
  EXPECT_GT(accepted, 100u);
}

// Kinds with fields render as the type name followed by the named fields in braces. A kind without
// fields, such as CopyU64, renders as its bare type name. The last case renders an
// AttentionSoftmax directly rather than wrapped in KernelName.
TEST(KernelNameTest, RendersTheFamilyRecordWithFieldNames) {
  EXPECT_EQ(
      debug_string(KernelName(Gemm{GemmElement::F16, GemmPhase::Accumulate, SizeClass::Large})),
      "Gemm { element: F16, phase: Accumulate, rows: Large }");
  EXPECT_EQ(debug_string(KernelName(AttentionMerge{SizeClass::Small, MergeRole::Middle})),
            "AttentionMerge { query: Small, role: Middle }");
  EXPECT_EQ(debug_string(KernelName(GraphKernel{GraphOperation::LayerNorm})),
            "GraphKernel { operation: LayerNorm }");
  EXPECT_EQ(debug_string(KernelName(Gelu{GeluForm::C16ToA8})), "Gelu { form: C16ToA8 }");
  EXPECT_EQ(debug_string(KernelName(AttentionPack{AttentionOperand::Value})),
            "AttentionPack { operand: Value }");
  EXPECT_EQ(debug_string(KernelName(CopyU64{})), "CopyU64");
  EXPECT_EQ(debug_string(AttentionSoftmax{SizeClass::Large, SizeClass::Small}),
            "AttentionSoftmax { query: Large, key: Small }");
}

TEST(KernelNameTest, EqualityComparesFamilyAndFields) {
  // A default Gemm equals F32, Init, Small, and setting only the element to F16 already changes
  // the record. Kinds with identical fields, such as the QK and PV init kernels, still differ
  // because the family is compared.
  EXPECT_EQ(KernelName(Gemm{}),
            KernelName(Gemm{GemmElement::F32, GemmPhase::Init, SizeClass::Small}));
  EXPECT_NE(KernelName(Gemm{}), KernelName(Gemm{GemmElement::F16}));
  EXPECT_NE(KernelName(AttentionQkInit{SizeClass::Large}),
            KernelName(AttentionPvInit{SizeClass::Large}));
  EXPECT_NE(KernelName(CopyU64{}), KernelName(AddF16{}));
}

}  // namespace
}  // namespace vorn::kernels
