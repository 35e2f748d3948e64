// Each family's name is a grammar: fixed text between its fields, each field
// spelled by one token of its enumeration's table. Formatting, parsing,
// enumeration and debug rendering all read the same grammar, so a name cannot
// be spelled one way and parsed another.
//
// Parsing tries the families in turn; a family matches only when its grammar
// consumes the whole text. Tokens of one table are never prefixes of each
// other, so taking the first token that fits is exact.
#include "vorn/common/kernels.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vorn/support/debug.hpp"

namespace vorn::kernels {
namespace {

// How one enumerator is spelled in a kernel name and in debug output.
template <class E>
struct Token {
  E value;
  // This text is what graph_operation_name and gemm_family_name return, and what format_family
  // writes between the literals.
  std::string_view text;
  std::string_view debug;
};

// The order of each table fixes the order in which every_kernel_name lists that field's values. A
// name like add_f16 is not confused with the GraphKernel token add, because parsing demands the
// whole text be consumed.
constexpr Token<GraphOperation> GRAPH_OPERATIONS[] = {
    {GraphOperation::MatMul, "matmul", "MatMul"},
    {GraphOperation::Add, "add", "Add"},
    {GraphOperation::Mul, "mul", "Mul"},
    {GraphOperation::Reshape, "reshape", "Reshape"},
    {GraphOperation::Transpose, "transpose", "Transpose"},
    {GraphOperation::LayerNorm, "layer_norm", "LayerNorm"},
    {GraphOperation::Softmax, "softmax", "Softmax"},
    {GraphOperation::Gelu, "gelu", "Gelu"},
};
// The element token carries the family prefix, which the data types name.
constexpr Token<GemmElement> GEMM_ELEMENTS[] = {
    {GemmElement::F32, "gemm_f32", "F32"},
    {GemmElement::F16, "gemm_f16", "F16"},
};
// Tokens here appear between underscores in Gemm names, after the element token: element F16 with
// phase Init reads gemm_f16_init_, then the rows token, then _rows.
constexpr Token<GemmPhase> GEMM_PHASES[] = {
    {GemmPhase::Init, "init", "Init"},
    {GemmPhase::Accumulate, "accumulate", "Accumulate"},
};
// The size classes have no separator literals of their own; a family's grammar surrounds them.
constexpr Token<SizeClass> SIZE_CLASSES[] = {
    {SizeClass::Small, "small", "Small"},
    {SizeClass::Large, "large", "Large"},
};
constexpr Token<MergeRole> MERGE_ROLES[] = {
    {MergeRole::Single, "single", "Single"},
    {MergeRole::Initial, "initial", "Initial"},
    {MergeRole::Middle, "middle", "Middle"},
    {MergeRole::Final, "final", "Final"},
};
// Like the gemm elements, each token spells a whole Gelu kernel name, because that family's
// literals are both empty.
constexpr Token<GeluForm> GELU_FORMS[] = {
    {GeluForm::F16C16ToA16, "gelu_f16_c16_to_a16", "F16C16ToA16"},
    {GeluForm::C16ToA8, "gelu_c16_to_a8", "C16ToA8"},
    {GeluForm::ErfF16C16ToA16, "gelu_erf_f16_c16_to_a16", "ErfF16C16ToA16"},
};
constexpr Token<AttentionOperand> ATTENTION_OPERANDS[] = {
    {AttentionOperand::Query, "query", "Query"},
    {AttentionOperand::Key, "key", "Key"},
    {AttentionOperand::Value, "value", "Value"},
};

// The token table of an enumeration, found by overload on a tag value.
constexpr std::span<const Token<GraphOperation>> tokens(GraphOperation) {
  return GRAPH_OPERATIONS;
}
constexpr std::span<const Token<GemmElement>> tokens(GemmElement) {
  return GEMM_ELEMENTS;
}
constexpr std::span<const Token<GemmPhase>> tokens(GemmPhase) {
  return GEMM_PHASES;
}
constexpr std::span<const Token<SizeClass>> tokens(SizeClass) {
  return SIZE_CLASSES;
}
constexpr std::span<const Token<MergeRole>> tokens(MergeRole) {
  return MERGE_ROLES;
}
constexpr std::span<const Token<GeluForm>> tokens(GeluForm) {
  return GELU_FORMS;
}
constexpr std::span<const Token<AttentionOperand>> tokens(AttentionOperand) {
  return ATTENTION_OPERANDS;
}

// Every enumerator has a token, so the fallback is never taken for a value
// built from the enumeration.
template <class E>
const Token<E>& token_of(E value) {
  // E{} serves only as a tag to pick the right tokens overload; its value is never compared.
  const auto table = tokens(E{});
  for (const Token<E>& token : table) {
    if (token.value == value)
      return token;
  }
  return table.front();
}

// A family's grammar: `literals` has one more entry than the family has
// fields and surrounds them; `fields` lists the field values in name order,
// `field_names` their names for debug output.
template <class F>
struct Grammar;

// Both literals are empty, so a GraphKernel name is just its operation token. LayerNorm formats as
// layer_norm and parses back only when nothing follows.
template <>
struct Grammar<GraphKernel> {
  static constexpr std::string_view record = "GraphKernel";
  static constexpr std::array<std::string_view, 2> literals{"", ""};
  static constexpr std::array<std::string_view, 1> field_names{"operation"};
  static auto fields(const GraphKernel& k) { return std::tuple{k.operation}; }
};
template <>
struct Grammar<Gemm> {
  static constexpr std::string_view record = "Gemm";
  // Three fields need four literals. The first is empty because the element token already begins
  // with gemm_, and the last closes the name with _rows.
  static constexpr std::array<std::string_view, 4> literals{"", "_", "_", "_rows"};
  static constexpr std::array<std::string_view, 3> field_names{"element", "phase", "rows"};
  static auto fields(const Gemm& k) { return std::tuple{k.element, k.phase, k.rows}; }
};
template <>
struct Grammar<ExpandF8ToF16> {
  static constexpr std::string_view record = "ExpandF8ToF16";
  // A family with no fields has a single literal that is its entire name, and it parses only on an
  // exact match of that text.
  static constexpr std::array<std::string_view, 1> literals{"expand_f8_f143_to_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const ExpandF8ToF16&) { return std::tuple{}; }
};
template <>
struct Grammar<CopyU64> {
  static constexpr std::string_view record = "CopyU64";
  static constexpr std::array<std::string_view, 1> literals{"copy_u64"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const CopyU64&) { return std::tuple{}; }
};
template <>
struct Grammar<AddBiasF16C16> {
  static constexpr std::string_view record = "AddBiasF16C16";
  static constexpr std::array<std::string_view, 1> literals{"add_bias_f16_c16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const AddBiasF16C16&) { return std::tuple{}; }
};
template <>
struct Grammar<LayerNormAffineF16> {
  static constexpr std::string_view record = "LayerNormAffineF16";
  static constexpr std::array<std::string_view, 1> literals{"layer_norm_affine_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const LayerNormAffineF16&) { return std::tuple{}; }
};
template <>
struct Grammar<Gelu> {
  static constexpr std::string_view record = "Gelu";
  static constexpr std::array<std::string_view, 2> literals{"", ""};
  static constexpr std::array<std::string_view, 1> field_names{"form"};
  static auto fields(const Gelu& k) { return std::tuple{k.form}; }
};
template <>
struct Grammar<AddF16> {
  static constexpr std::string_view record = "AddF16";
  static constexpr std::array<std::string_view, 1> literals{"add_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const AddF16&) { return std::tuple{}; }
};
template <>
struct Grammar<AttentionQkInit> {
  static constexpr std::string_view record = "AttentionQkInit";
  static constexpr std::array<std::string_view, 2> literals{"attention_qk_init_", "_rows"};
  static constexpr std::array<std::string_view, 1> field_names{"query"};
  static auto fields(const AttentionQkInit& k) { return std::tuple{k.query}; }
};
template <>
struct Grammar<AttentionSoftmax> {
  static constexpr std::string_view record = "AttentionSoftmax";
  // Two fields need three literals. The middle one, _query_, separates the query token from the
  // key token, giving attention_softmax_<query>_query_<key>_key_f16.
  static constexpr std::array<std::string_view, 3> literals{"attention_softmax_", "_query_",
                                                            "_key_f16"};
  static constexpr std::array<std::string_view, 2> field_names{"query", "key"};
  static auto fields(const AttentionSoftmax& k) { return std::tuple{k.query, k.key}; }
};
template <>
struct Grammar<AttentionPvInit> {
  static constexpr std::string_view record = "AttentionPvInit";
  static constexpr std::array<std::string_view, 2> literals{"attention_pv_init_", "_rows"};
  static constexpr std::array<std::string_view, 1> field_names{"query"};
  static auto fields(const AttentionPvInit& k) { return std::tuple{k.query}; }
};
template <>
struct Grammar<AttentionMerge> {
  static constexpr std::string_view record = "AttentionMerge";
  // Shaped like the softmax grammar, with the role token after _query_ and the name closed by
  // _block_f16.
  static constexpr std::array<std::string_view, 3> literals{"attention_merge_", "_query_",
                                                            "_block_f16"};
  static constexpr std::array<std::string_view, 2> field_names{"query", "role"};
  static auto fields(const AttentionMerge& k) { return std::tuple{k.query, k.role}; }
};
template <>
struct Grammar<AttentionF32ToF16> {
  static constexpr std::string_view record = "AttentionF32ToF16";
  static constexpr std::array<std::string_view, 1> literals{"attention_f32_to_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const AttentionF32ToF16&) { return std::tuple{}; }
};
template <>
struct Grammar<AttentionPack> {
  static constexpr std::string_view record = "AttentionPack";
  static constexpr std::array<std::string_view, 2> literals{"attention_pack_", "_f16"};
  static constexpr std::array<std::string_view, 1> field_names{"operand"};
  static auto fields(const AttentionPack& k) { return std::tuple{k.operand}; }
};
template <>
struct Grammar<AttentionUnpackHead> {
  static constexpr std::string_view record = "AttentionUnpackHead";
  static constexpr std::array<std::string_view, 1> literals{"attention_unpack_head_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const AttentionUnpackHead&) { return std::tuple{}; }
};
template <>
struct Grammar<RowShardToA16Block> {
  static constexpr std::string_view record = "RowShardToA16Block";
  static constexpr std::array<std::string_view, 1> literals{"row_shard_to_a16_block_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const RowShardToA16Block&) { return std::tuple{}; }
};
template <>
struct Grammar<C16BlockToRowShard> {
  static constexpr std::string_view record = "C16BlockToRowShard";
  static constexpr std::array<std::string_view, 1> literals{"c16_block_to_row_shard_f16"};
  static constexpr std::array<std::string_view, 0> field_names{};
  static auto fields(const C16BlockToRowShard&) { return std::tuple{}; }
};

// The tuple type of a family's field values. Forming it with F{} requires each family to be
// default-constructible, and match_family and append_family start from a value-initialised
// Fields<F>.
template <class F>
using Fields = decltype(Grammar<F>::fields(F{}));

template <class F>
constexpr bool grammar_is_consistent() {
  // A family with n fields needs n + 1 literals and n field names. For example, Gemm has 3 fields,
  // 4 literals and 3 names.
  constexpr std::size_t count = std::tuple_size_v<Fields<F>>;
  return Grammar<F>::literals.size() == count + 1 && Grammar<F>::field_names.size() == count;
}

template <std::size_t... I>
constexpr bool grammars_are_consistent(std::index_sequence<I...>) {
  // Folds the check over every alternative of KernelName::Value. A family added to the variant
  // without a Grammar specialisation fails to compile here.
  return (grammar_is_consistent<std::variant_alternative_t<I, KernelName::Value>>() && ...);
}
static_assert(
    grammars_are_consistent(std::make_index_sequence<std::variant_size_v<KernelName::Value>>()),
    "every family's grammar surrounds each of its fields with text");

template <class F>
void format_family(std::string& out, const F& kernel) {
  const auto& literals = Grammar<F>::literals;
  out += literals[0];
  std::size_t next = 1;
  // The comma fold runs left to right: it appends each field's token text and then the literal
  // that follows it, so next walks literals 1 to n in step with the fields. A family with no
  // fields writes only literals[0].
  std::apply([&](auto... field) { ((out += token_of(field).text, out += literals[next++]), ...); },
             Grammar<F>::fields(kernel));
}

template <class F>
void render_family(std::string& out, const F& kernel) {
  // field_names[next++] pairs each field with its name in declaration order. For a family with no
  // fields, only the record's type name is written.
  DebugRecord record(out, Grammar<F>::record);
  std::size_t next = 0;
  std::apply([&](auto... field) { (record.field(Grammar<F>::field_names[next++], field), ...); },
             Grammar<F>::fields(kernel));
}

// Advances rest only on a match, so a failed attempt leaves it untouched for the next family. An
// empty literal always matches, which lets a name begin or end with a field.
bool consume(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal))
    return false;
  rest.remove_prefix(literal.size());
  return true;
}

template <class E>
bool consume_token(std::string_view& rest, E& value) {
  // value is written only when a token matches. Tokens are tried in table order, and the first
  // whose text starts rest wins.
  for (const Token<E>& token : tokens(E{})) {
    if (consume(rest, token.text)) {
      value = token.value;
      return true;
    }
  }
  return false;
}

template <class F>
std::optional<F> match_family(std::string_view rest) {
  const auto& literals = Grammar<F>::literals;
  if (!consume(rest, literals[0]))
    return std::nullopt;
  // Fields start value-initialised and are overwritten by consume_token one by one as the text is
  // read.
  Fields<F> fields{};
  std::size_t next = 1;
  const bool matched = std::apply(
      [&](auto&... field) {
        // The && chain stops at the first token or literal that fails, leaving later fields
        // unread. An empty pack folds to true, so a family with no fields matches once literals[0]
        // is consumed.
        return ((consume_token(rest, field) && consume(rest, literals[next++])) && ...);
      },
      fields);
  // A prefix match is rejected. Against GraphKernel, the text add_f16 consumes add and leaves
  // _f16, so it fails here and the AddF16 family can match the whole text.
  if (!matched || !rest.empty())
    return std::nullopt;
  return std::make_from_tuple<F>(fields);
}

// Tries the families in declaration order and stops at the first match.
// Writes through `out` rather than returning an optional, which GCC 12 at -O3
// reports as possibly uninitialised.
template <std::size_t... I>
bool match_any(std::string_view text, KernelName& out, std::index_sequence<I...>) {
  // Templated on the family through a type_identity tag, so each fold step below parses with that
  // family's own grammar.
  const auto attempt = [&]<class F>(std::type_identity<F>) {
    auto kernel = match_family<F>(text);
    if (!kernel)
      return false;
    out.value = *kernel;
    return true;
  };
  // The || fold stops at the first family that matches, and out then holds that record. If no
  // family matches, out is left as the caller built it and false is returned.
  return (attempt(std::type_identity<std::variant_alternative_t<I, KernelName::Value>>{}) || ...);
}

// Appends the family's records for every combination of the fields from
// `Field` on, the fields before it fixed in `fields`.
template <class F, std::size_t Field = 0>
void append_family(std::vector<KernelName>& out, Fields<F> fields) {
  // Once every field is fixed, one record is emitted, so a family with no fields contributes
  // exactly one name.
  if constexpr (Field == std::tuple_size_v<Fields<F>>) {
    out.emplace_back(std::make_from_tuple<F>(fields));
  } else {
    using E = std::tuple_element_t<Field, Fields<F>>;
    for (const Token<E>& token : tokens(E{})) {
      // fields is a by-value copy at each level. Setting this field and recursing builds the
      // nested loops in field order, with the last field varying fastest.
      std::get<Field>(fields) = token.value;
      append_family<F, Field + 1>(out, fields);
    }
  }
}

// Families are appended in variant order. Each family contributes the product of its fields' table
// sizes; Gemm, for example, gives 2 elements × 2 phases × the rows table's size.
template <std::size_t... I>
void append_every_family(std::vector<KernelName>& out, std::index_sequence<I...>) {
  (append_family<std::variant_alternative_t<I, KernelName::Value>>(out, {}), ...);
}

template <class E>
void render_token(std::string& out, E value) {
  // Enumerators render by their debug token rather than their name text: GemmPhase::Accumulate
  // becomes Accumulate, not accumulate.
  out += token_of(value).debug;
}

}  // namespace

// Each enumeration's debug rendering reads the same token table that formatting and parsing use.
void render_debug(std::string& out, GraphOperation value) {
  render_token(out, value);
}
void render_debug(std::string& out, GemmElement value) {
  render_token(out, value);
}
void render_debug(std::string& out, GemmPhase value) {
  render_token(out, value);
}
void render_debug(std::string& out, SizeClass value) {
  render_token(out, value);
}
void render_debug(std::string& out, MergeRole value) {
  render_token(out, value);
}
void render_debug(std::string& out, GeluForm value) {
  render_token(out, value);
}
void render_debug(std::string& out, AttentionOperand value) {
  render_token(out, value);
}

// Each family renders as a record named after the family, with one field per grammar field name. A
// Gemm, for example, shows element, phase and rows.
void render_debug(std::string& out, const GraphKernel& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const Gemm& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const ExpandF8ToF16& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const CopyU64& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AddBiasF16C16& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const LayerNormAffineF16& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const Gelu& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AddF16& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionQkInit& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionSoftmax& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionPvInit& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionMerge& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionF32ToF16& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionPack& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const AttentionUnpackHead& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const RowShardToA16Block& kernel) {
  render_family(out, kernel);
}
void render_debug(std::string& out, const C16BlockToRowShard& kernel) {
  render_family(out, kernel);
}

// Renders the held family directly, so the output names that family, such as AddF16, rather than
// KernelName.
void render_debug(std::string& out, const KernelName& name) {
  std::visit([&out](const auto& kernel) { render_family(out, kernel); }, name.value);
}

std::string format_kernel_name(const KernelName& name) {
  std::string out;
  // Each field's name token is written between the family's literals, producing text of the shape
  // that the same family's grammar parses.
  std::visit([&out](const auto& kernel) { format_family(out, kernel); }, name.value);
  return out;
}

Result<KernelName> parse_kernel_name(std::string_view text) {
  // found starts default-constructed and is replaced only when some family's grammar consumes the
  // whole text.
  KernelName found;
  if (!match_any(text, found, std::make_index_sequence<std::variant_size_v<KernelName::Value>>()))
    return graph_error(fmt::format("unknown kernel name \"{}\"", text));
  return found;
}

// Lists every field combination of every family, with families in variant order, by calling
// append_family on each.
std::vector<KernelName> every_kernel_name() {
  std::vector<KernelName> out;
  append_every_family(out, std::make_index_sequence<std::variant_size_v<KernelName::Value>>());
  return out;
}

// Returns the token's name text; LayerNorm gives layer_norm, which is also the whole GraphKernel
// name for that operation.
std::string_view graph_operation_name(GraphOperation operation) {
  return token_of(operation).text;
}

// Because element tokens carry the family prefix, F16 gives gemm_f16, the start of every F16 Gemm
// name.
std::string_view gemm_family_name(GemmElement element) {
  return token_of(element).text;
}

}  // namespace vorn::kernels
