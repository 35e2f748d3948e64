/*
 * Tests for the graph builder, which appends each operation's output tensor and then the operation
 * itself, so tensor and op ids equal their positions in `tensors` and `ops`. Failing builders
 * return a graph error prefixed with the operation's name and leave the graph equal to a saved
 * copy. `validate` checks tensors, then ops, then the output list, and reports only the first
 * broken invariant. The remaining tests cover element counts, worker counts, operation and kernel
 * names, debug strings and hashing.
 */
#include "vorn/graph/graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using testing::FailedWith;
using testing::HasValue;
using testing::Succeeded;
using Shape = std::vector<std::size_t>;

// Expected errors are compared whole, so each message passed in must include any "name: " prefix
// the builder adds.
CompileError graph_err(const char* message) {
  return CompileError::graph(message);
}

TEST(GraphTest, FreshGraphIsEmptyAndHasNoOutputs) {
  Graph g;
  EXPECT_TRUE(g.tensors.empty());
  EXPECT_TRUE(g.ops.empty());
  EXPECT_TRUE(g.outputs.empty());
  // With no tensors or ops to check, the empty output list is the first failure that validate
  // reaches.
  EXPECT_THAT(g.validate(), FailedWith(graph_err("graph has no outputs")));
}

TEST(GraphTest, OpAppendsOutputTensorThenOperation) {
  Graph g;
  EXPECT_EQ(g.input("x", {32, 64}), TensorId{0});
  TensorId w = g.weight("w", {64, 128});
  // x is tensor 0 and w is tensor 1, so the matmul output becomes tensor 2 and its op is op 0;
  // [32, 64] x [64, 128] gives [32, 128].
  ASSERT_THAT(g.matmul("proj", TensorId{0}, w), HasValue(TensorId{2}));
  const Tensor& out = g.tensors[2];
  EXPECT_EQ(out.name, "proj");
  EXPECT_EQ(out.kind, TensorKind::Intermediate);
  EXPECT_EQ(out.producer, OpId{0});
  EXPECT_EQ(out.shape, (Shape{32, 128}));
  EXPECT_EQ(g.ops[0], (Op{OpId{0}, "proj", OpKind::MatMul{}, {TensorId{0}, w}, TensorId{2}}));
  EXPECT_EQ(g.tensors[1].kind, TensorKind::Weight);
  // Inputs and weights have no producing op; only builder outputs get one.
  EXPECT_EQ(g.tensors[1].producer, std::nullopt);
}

TEST(GraphTest, ShapeDerivingBuilders) {
  Graph g;
  TensorId a = g.input("a", {2, 3, 4});
  TensorId b = g.input("b", {2, 3, 4});
  auto sum = g.add("sum", a, b);
  ASSERT_THAT(sum, Succeeded());
  EXPECT_EQ(g.tensors[sum->value].shape, (Shape{2, 3, 4}));
  auto t = g.transpose("t", a, {2, 0, 1});
  ASSERT_THAT(t, Succeeded());
  // Output dimension i takes input dimension perm[i], so {2, 0, 1} turns [2, 3, 4] into [4, 2, 3].
  EXPECT_EQ(g.tensors[t->value].shape, (Shape{4, 2, 3}));
  EXPECT_EQ(*g.ops.back().kind.as<OpKind::Transpose>(), (OpKind::Transpose{{2, 0, 1}}));
  auto s = g.softmax("s", a, 2);
  ASSERT_THAT(s, Succeeded());
  EXPECT_EQ(*g.ops.back().kind.as<OpKind::Softmax>(), OpKind::Softmax{2});
  auto ln = g.layer_norm("ln", a, 1e-5f);
  ASSERT_THAT(ln, Succeeded());
  EXPECT_EQ(g.ops.back().kind.as<OpKind::LayerNorm>()->epsilon, 1e-5f);
  auto ge = g.gelu("ge", a);
  ASSERT_THAT(ge, Succeeded());
  EXPECT_EQ(g.ops.back().inputs, (std::vector<TensorId>{a}));
  auto mul = g.binary("m", OpKind::Mul{}, a, b);
  ASSERT_THAT(mul, Succeeded());
  EXPECT_EQ(g.ops.back().inputs, (std::vector<TensorId>{a, b}));
  // The generic builder takes the output shape from the caller; here 2·3·4 = 24 = 6·4.
  auto reshape = g.op("r", OpKind::Reshape{{6, 4}}, {a}, {6, 4});
  ASSERT_THAT(reshape, Succeeded());
  EXPECT_EQ(g.tensors[reshape->value].shape, (Shape{6, 4}));
}

// Every failing builder call reports the operation by name and leaves the graph
// exactly as it was.
TEST(GraphTest, FailedBuildersLeaveTheGraphUnchanged) {
  Graph g;
  TensorId m = g.input("m", {32, 64});
  TensorId m2 = g.input("m2", {32, 64});
  TensorId r3 = g.input("r3", {2, 3, 4});
  TensorId p = g.input("p", {2, 3});
  TensorId q = g.input("q", {3, 2});
  // Id 99 lies far past the five tensors created above, so it stands for any unknown id.
  TensorId nowhere{99};
  // Graph copy used with operator== to prove that no failing call below appended a tensor or an
  // op.
  const Graph before = g;

  struct Case {
    const char* what;
    Result<TensorId> result;
    const char* message;
  };
  // Every builder call runs while this array is initialised, so all failures happen before any
  // check.
  Case cases[] = {
      {"matmul equal shapes", g.matmul("mm", m, m2), "mm: incompatible matmul [32, 64] x [32, 64]"},
      {"matmul rank 3", g.matmul("mm3", r3, m), "mm3: incompatible matmul [2, 3, 4] x [32, 64]"},
      {"add shapes differ", g.add("sum", p, q), "sum: binary shapes differ"},
      {"softmax axis = rank", g.softmax("sm", r3, 3), "sm: softmax axis out of range"},
      {"transpose repeated", g.transpose("t1", r3, {0, 0, 1}), "t1: invalid transpose permutation"},
      {"transpose short", g.transpose("t2", r3, {0, 1}), "t2: invalid transpose permutation"},
      {"transpose range", g.transpose("t3", r3, {0, 1, 3}), "t3: invalid transpose permutation"},
      {"op unknown input", g.op("o", OpKind::Gelu{}, {TensorId{5}}, {1}), "o: unknown input"},
      {"matmul unknown", g.matmul("mu", m, nowhere), "mu: unknown input"},
      {"binary unknown", g.add("au", nowhere, m), "au: unknown input"},
      {"gelu unknown", g.gelu("gu", nowhere), "gu: unknown input"},
      {"layer norm unknown", g.layer_norm("lu", nowhere, 1e-5f), "lu: unknown input"},
      {"softmax unknown", g.softmax("su", nowhere, 0), "su: unknown input"},
      {"transpose unknown", g.transpose("tu", nowhere, {0}), "tu: unknown input"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(c.result, FailedWith(graph_err(c.message))) << c.what;
  }
  // Only the first comparison covers the builder failures; the second covers mark_output.
  EXPECT_EQ(g, before);
  // The unknown-output message carries the raw index rather than an operation name.
  EXPECT_THAT(g.mark_output(nowhere), FailedWith(graph_err("unknown output tensor 99")));
  EXPECT_EQ(g, before);
}

TEST(GraphTest, MarkOutputKeepsDuplicates) {
  Graph g;
  TensorId x = g.input("x", {4});
  ASSERT_THAT(g.mark_output(x), Succeeded());
  ASSERT_THAT(g.mark_output(x), Succeeded());
  // Marking the same tensor twice appends it twice and sets its kind to Output.
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{x, x}));
  EXPECT_EQ(g.tensors[0].kind, TensorKind::Output);
  EXPECT_THAT(g.validate(), Succeeded());
}

// A valid two-operation graph, then one corruption per case; validate reports
// the first broken invariant in its fixed order.
TEST(GraphTest, ValidateReportsFirstBrokenInvariant) {
  // Each call builds a fresh graph: tensor 0 is x, tensor 1 is act, op 0 is the gelu, and act is
  // the output.
  auto valid = [] {
    Graph g;
    TensorId x = g.input("x", {4, 8});
    TensorId y = *g.gelu("act", x);
    (void)g.mark_output(y);
    return g;
  };
  ASSERT_THAT(valid().validate(), Succeeded());

  struct Case {
    const char* what;
    void (*corrupt)(Graph&);
    const char* message;
  };
  // The cases show the check order: tensor shapes and ids first, then op ids, inputs, outputs and
  // producer links, and the output list last.
  const Case cases[] = {
      {"zero dimension",
       [](Graph& g) {
         g.tensors[0].shape = {4, 0};
       },
       "invalid tensor x"},
      {"empty shape", [](Graph& g) { g.tensors[1].shape.clear(); }, "invalid tensor act"},
      {"tensor id", [](Graph& g) { g.tensors[1].id = TensorId{7}; }, "invalid tensor act"},
      {"op id", [](Graph& g) { g.ops[0].id = OpId{1}; }, "invalid op act"},
      {"op input", [](Graph& g) { g.ops[0].inputs[0] = TensorId{2}; }, "invalid op act"},
      {"op output", [](Graph& g) { g.ops[0].output = TensorId{2}; }, "invalid op act"},
      {"producer", [](Graph& g) { g.tensors[1].producer.reset(); }, "invalid op act"},
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
      {"tensor before op",
       [](Graph& g) {
         // Both an op and a tensor are broken here, and the tensor error wins because tensors are
         // checked first.
         g.ops[0].id = OpId{3};
         g.tensors[0].shape = {0};
       },
       "invalid tensor x"},
  };
  for (const auto& c : cases) {
    Graph g = valid();
    c.corrupt(g);
    EXPECT_THAT(g.validate(), FailedWith(graph_err(c.message))) << c.what;
  }
  // Output ids are not compared with the tensor count.
  Graph g = valid();
  // Tensor 40 is past the two tensors, yet validate still succeeds.
  g.outputs.push_back(TensorId{40});
  EXPECT_THAT(g.validate(), Succeeded());
}

TEST(GraphTest, TensorAcceptsZeroDimensionThatValidateRejects) {
  Graph g;
  // The input builder accepts a zero dimension; only validate rejects it.
  TensorId z = g.input("z", {3, 0});
  ASSERT_THAT(g.mark_output(z), Succeeded());
  EXPECT_THAT(g.validate(), FailedWith(graph_err("invalid tensor z")));
}

TEST(GraphTest, ElementsAndWorkerCount) {
  auto tensor = [](Shape shape) { return Tensor{TensorId{0}, "t", DType::F32, shape}; };
  EXPECT_EQ(tensor({32, 64}).elements(), 2048u);
  // A rank-0 shape has one element, the empty product.
  EXPECT_EQ(tensor({}).elements(), 1u);
  // SIZE_MAX × 2 saturates at SIZE_MAX instead of wrapping round.
  EXPECT_EQ(tensor({SIZE_MAX, 2}).elements(), SIZE_MAX);
  // These cases pin the worker count at 1 for 95 elements and at 6 for 96 and for 2048 elements.
  EXPECT_EQ(worker_count(tensor({95})), 1);
  EXPECT_EQ(worker_count(tensor({96})), 6);
  EXPECT_EQ(worker_count(tensor({32, 64})), 6);
  EXPECT_EQ(dtype_size(DType::F32), 4u);
}

TEST(GraphTest, OperationNames) {
  struct Case {
    OpKind kind;
    const char* name;
  };
  const Case cases[] = {
      {OpKind::MatMul{}, "matmul"},
      {OpKind::Add{}, "add"},
      {OpKind::Mul{}, "mul"},
      {OpKind::Reshape{{1}}, "reshape"},
      {OpKind::Transpose{{0}}, "transpose"},
      {OpKind::LayerNorm{1e-5f}, "layer_norm"},
      {OpKind::Softmax{0}, "softmax"},
      {OpKind::Gelu{}, "gelu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_name(c.kind), c.name);
    // The kernel name, once formatted, must match the operation name for every kind.
    EXPECT_EQ(kernels::format_kernel_name(kernel_name(c.kind)), c.name);
  }
}

TEST(GraphTest, DebugRendering) {
  Graph g;
  TensorId x = g.input("x", {2, 3});
  (void)g.softmax("s", x, 1);
  EXPECT_EQ(debug_string(TensorId{3}), "TensorId(3)");
  EXPECT_EQ(debug_string(OpId{2}), "OpId(2)");
  // Strings are quoted, ids are wrapped in their type name, and an op kind shows its parameters.
  EXPECT_EQ(debug_string(g.ops[0]),
            "Op { id: OpId(0), name: \"s\", kind: Softmax { axis: 1 }, inputs: [TensorId(0)], "
            "output: TensorId(1) }");
  EXPECT_EQ(debug_string(g.tensors[1]),
            "Tensor { id: TensorId(1), name: \"s\", dtype: F32, shape: [2, 3], kind: "
            "Intermediate, producer: Some(OpId(0)) }");
  // A TensorId hashes to the same value as its bare index.
  EXPECT_EQ(std::hash<TensorId>{}(TensorId{3}), std::hash<std::size_t>{}(3));
}

}  // namespace
}  // namespace vorn
