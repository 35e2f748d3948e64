// Drives the graph builders with arbitrary operations, shapes and ids, then
// compiles whatever graph results with arbitrary options. Any input must give
// a value or an error, never a crash; every schedule that compiles must pass
// the schedule verifier, compile identically twice and, on a tile count the
// k720 has, lower to one program per tile.
#include <cstdint>
#include <cstdio>

#include <vorn/common/ids.hpp>
#include <vorn/compile/compile.hpp>
#include <vorn/compile/options.hpp>
#include <vorn/exchange/topology.hpp>
#include <vorn/graph/graph.hpp>
#include <vorn/lowering/tile_programs.hpp>
#include <vorn/schedule/verify.hpp>
#include <vorn/support/debug.hpp>

#include "fuzz_input.hpp"

namespace {

using vorn::fuzz::FuzzInput;
using vorn::fuzz::require;

std::vector<std::size_t> shape_from(FuzzInput& in) {
  std::vector<std::size_t> shape(in.u8() % 4);
  for (auto& d : shape)
    d = in.u8() % 40;
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  vorn::Graph g;
  for (int step = 0; step < 24 && !in.empty(); ++step) {
    auto id = [&] { return vorn::TensorId{in.u8() % (g.tensors.size() + 2)}; };
    const std::string name = "n" + std::to_string(step);
    switch (in.u8() % 9) {
      case 0:
        (void)g.input(name, shape_from(in));
        break;
      case 1:
        (void)g.weight(name, shape_from(in));
        break;
      case 2:
        (void)g.matmul(name, id(), id());
        break;
      case 3:
        (void)g.add(name, id(), id());
        break;
      case 4:
        (void)g.gelu(name, id());
        break;
      case 5:
        (void)g.softmax(name, id(), in.u8() % 4);
        break;
      case 6:
        (void)g.transpose(name, id(), shape_from(in));
        break;
      case 7:
        (void)g.layer_norm(name, id(), 1e-5f);
        break;
      case 8:
        (void)g.mark_output(id());
        break;
    }
  }
  vorn::CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(in.u8() % 20);
  if (in.u8() % 4 == 0)
    options.exchange_limit = 0x50000 + 256u * in.u8();
  auto schedule = vorn::compile(g, options);
  if (!schedule)
    return 0;
  require(vorn::verify_schedule(*schedule, vorn::VerifyOptions::strict()).empty(),
          "a compiled schedule fails the verifier");
  auto again = vorn::compile(g, options);
  require(again.has_value() && *again == *schedule, "compiling the same graph twice differs");
  static const vorn::exchange::Topology k720 = vorn::exchange::Topology::k720();
  if (schedule->tile_count > k720.tile_count())
    return 0;
  auto lowered = vorn::lower_schedule(*schedule, k720);
  if (!lowered)
    fprintf(stderr, "%s\n", vorn::debug_string(lowered.error()).c_str());
  require(lowered.has_value(), "a verified compiled schedule does not lower on the k720");
  require(lowered->programs.size() == schedule->tile_count,
          "lowering gave a program count other than the schedule's tile count");
  return 0;
}
