/*
 * Tests the compile pipeline from a Graph to a Schedule. It covers layout choice per tensor,
 * option validation, and building phases with exchanges only where operands are not already in
 * place. It also covers per-tile compute commands and memory planning of home and staging
 * allocations. The small graphs have hand-derived expectations, sized with four-byte elements, so
 * a share of about 1 KiB per tile gives the tile count. Larger checks compile the encoder graph
 * and seeded random graphs, then require strict verify_schedule to report nothing and a second
 * compile to give an identical schedule.
 */
#include "vorn/compile/compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "vorn/exchange/topology.hpp"
#include "vorn/graph/encoder.hpp"
#include "vorn/lowering/tile_programs.hpp"
#include "vorn/schedule/verify.hpp"
#include "vorn/support/events.hpp"
#include "vorn/testing/matchers.hpp"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using testing::FailedWith;
using ::testing::IsEmpty;
using testing::Succeeded;
using Tiles = std::vector<std::uint16_t>;

// Builds an F32 tensor with a fixed id and name; the tests vary only its shape and kind.
Tensor tensor_of(std::vector<std::size_t> shape, TensorKind kind = TensorKind::Intermediate) {
  return Tensor{TensorId{0}, "t", DType::F32, std::move(shape), kind, std::nullopt};
}

Tiles prefix(std::uint16_t n) {
  Tiles t(n);
  for (std::uint16_t i = 0; i < n; ++i)
    t[i] = i;
  return t;
}

// 32x64 values are 8192 bytes, so 8 tiles. 10 values are 40 bytes, so still 1 tile. 257 values are
// 1028 bytes, so 2 tiles. A million values would need far more than 64 tiles and are clamped to
// all 64.
TEST(ChooseLayoutTest, AboutOneKibPerTileOverAPrefix) {
  EXPECT_EQ(choose_layout(tensor_of({32, 64}), 64).tiles, prefix(8));
  EXPECT_EQ(choose_layout(tensor_of({10}), 64).tiles, prefix(1));
  EXPECT_EQ(choose_layout(tensor_of({1000000}), 64).tiles, prefix(64));
  EXPECT_EQ(choose_layout(tensor_of({257}), 64).tiles, prefix(2));  // 1028 bytes
  // 64 MiB is 65536 units: clamped to the tile count, never wrapped to zero.
  EXPECT_EQ(choose_layout(tensor_of({16 * 1024 * 1024}), 64).tiles, prefix(64));
  // 64 MiB plus 1 KiB is 65537 units, clamped to all 1472 tiles.
  EXPECT_EQ(choose_layout(tensor_of({16 * 1024 * 1024 + 256}), 1472).tiles, prefix(1472));
  // The byte count of SIZE_MAX rows of 4 cannot be represented in size_t; the expected layout is
  // still every tile.
  EXPECT_EQ(choose_layout(tensor_of({SIZE_MAX, 4}), 3).tiles, prefix(3));
}

// Rank-2 weights shard by columns and rank-2 inputs and outputs by rows. Rank-3 tensors shard by
// heads whatever their kind, and a rank-1 weight is replicated. Every layout aligns to 16 bytes.
TEST(ChooseLayoutTest, ShardingByRankAndKind) {
  struct Case {
    std::vector<std::size_t> shape;
    TensorKind kind;
    Sharding sharding;
  };
  const Case cases[] = {
      {{4, 4}, TensorKind::Weight, Sharding::Columns},
      {{4, 4}, TensorKind::Input, Sharding::Rows},
      {{4, 4}, TensorKind::Output, Sharding::Rows},
      {{2, 2, 2}, TensorKind::Weight, Sharding::Heads},
      {{2, 2, 2}, TensorKind::Input, Sharding::Heads},
      {{8}, TensorKind::Weight, Sharding::Replicated},
  };
  for (const auto& c : cases) {
    const Layout l = choose_layout(tensor_of(c.shape, c.kind), 64);
    EXPECT_EQ(l.sharding, c.sharding) << debug_string(c.shape);
    EXPECT_EQ(l.alignment, 16u);
  }
}

TEST(CompilerOptionsTest, ValidityRules) {
  struct Case {
    const char* what;
    void (*change)(CompilerOptions&);
    bool valid;
  };
  // Each case makes one edit to the default options. For invalid cases, compile must also fail
  // with the options error, since the single-output graph below is valid and cannot cause any
  // other failure.
  const Case cases[] = {
      {"defaults", [](CompilerOptions&) {}, true},
      {"tile_count 0", [](CompilerOptions& o) { o.tile_count = 0; }, false},
      {"exchange_base 0x4ffff", [](CompilerOptions& o) { o.exchange_base = 0x4FFFF; }, false},
      {"exchange_limit 0x58001", [](CompilerOptions& o) { o.exchange_limit = 0x58001; }, false},
      {"empty staging window", [](CompilerOptions& o) { o.exchange_base = 0x58000; }, false},
      {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }, false},
      {"empty arena", [](CompilerOptions& o) { o.data_arenas[0].limit = 0x58000; }, false},
      {"arenas out of order",
       [](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }, false},
      {"overlapping arenas", [](CompilerOptions& o) { o.data_arenas[0].limit = 0x88001; }, false},
      {"arena below exchange_limit", [](CompilerOptions& o) { o.data_arenas[0].base = 0x57FF0; },
       false},
      {"touching arenas",
       [](CompilerOptions& o) {
         // An arena whose limit equals the next arena's base is allowed, so arena ranges are
         // treated as half-open.
         o.data_arenas = {{0x58000, 0x80000}, {0x80000, 0x90000}};
       },
       true},
      {"smaller staging window",
       [](CompilerOptions& o) {
         o.exchange_base = 0x51000;
         o.exchange_limit = 0x52000;
       },
       true},
  };
  Graph g;
  TensorId x = g.input("x", {4});
  (void)g.mark_output(x);
  for (const auto& c : cases) {
    CompilerOptions o;
    c.change(o);
    EXPECT_EQ(o.valid(), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_THAT(compile(g, o), FailedWith(CompileError::graph("invalid compiler options")))
          << c.what;
    }
  }
}

TEST(CompileTest, GraphErrorsComeFirst) {
  Graph g;
  (void)g.input("x", {4});
  CompilerOptions bad;
  bad.tile_count = 0;
  // Both the graph and the options are invalid here. The missing output is what gets reported, so
  // the graph is checked before the options.
  EXPECT_THAT(compile(g, bad), FailedWith(CompileError::graph("graph has no outputs")));
}

// Operands already on the result's tiles need no exchange; an input on tiles
// 0-3 feeding an output on tiles 0-7 moves 0->4 .. 3->7.
TEST(CompileTest, TransfersOnlyWhatIsNotAlreadyInPlace) {
  Graph g;
  TensorId a = g.input("a", {32, 64});   // 8 tiles
  TensorId b = g.input("b", {32, 64});   // 8 tiles, same sharding
  TensorId s = *g.add("sum", a, b);      // no exchange
  TensorId h = g.input("h", {16, 64});   // 4 tiles
  TensorId w = g.weight("w", {64, 64});  // 16 tiles, Columns
  TensorId p = *g.matmul("proj", h, w);  // output 16x64: 4 tiles, Rows
  TensorId q = *g.gelu("act", s);        // same layout as s
  (void)g.mark_output(p);
  (void)g.mark_output(q);
  auto compiled = compile(g, CompilerOptions{});
  ASSERT_THAT(compiled, Succeeded());
  // sum and act read operands laid out like their results; proj reads h on
  // exactly its tiles and w (16 tiles, Columns) whose positions 0-3 are the
  // output tiles themselves. No exchange phase at all.
  ASSERT_EQ(compiled->phases.size(), 3u);
  for (const Phase& phase : compiled->phases)
    EXPECT_NE(phase.as_compute(), nullptr);
  EXPECT_THAT(verify_schedule(*compiled, VerifyOptions::strict()), IsEmpty());

  Graph g2;
  TensorId small = g2.input("small", {16, 64});  // tiles 0-3
  TensorId big = g2.input("big", {32, 64});      // tiles 0-7
  TensorId out = *g2.add("grow", big, big);
  TensorId mul = *g2.binary("mix", OpKind::Mul{}, out, out);
  (void)small;
  // The output spans tiles 0-7 while small sits on tiles 0-3, so only tiles 4-7 receive data.
  // small is 4096 bytes over 4 tiles, giving 1024 bytes per transfer.
  TensorId ln = *g2.op("spread", OpKind::Reshape{{32, 64}}, {small}, {32, 64});
  (void)g2.mark_output(mul);
  (void)g2.mark_output(ln);
  auto c2 = compile(g2, CompilerOptions{});
  ASSERT_THAT(c2, Succeeded());
  // grow, mix: no exchange; spread: small (tiles 0-3) to an output on 0-7.
  ASSERT_EQ(c2->phases.size(), 4u);
  const auto* moved = c2->phases[2].as_exchange();
  ASSERT_NE(moved, nullptr);
  EXPECT_THAT(moved->transfers,
              ElementsAre(Transfer{0, 4, small, 1024}, Transfer{1, 5, small, 1024},
                          Transfer{2, 6, small, 1024}, Transfer{3, 7, small, 1024}));
  EXPECT_THAT(verify_schedule(*c2, VerifyOptions::strict()), IsEmpty());
}

// An exchange moves whole words: a share that is not (257 FP32 values over
// two tiles are 514 bytes each) is sent rounded up to 516, inside its 16-byte
// sized home and staging buffers, and the schedule lowers.
TEST(CompileTest, SharesOfPartWordsAreSentInWholeWords) {
  Graph g;
  // 257 values over two tiles are 514 bytes each. Each send is rounded up to 516, the next
  // multiple of four.
  TensorId odd = g.input("odd", {257});  // 1028 bytes: tiles 0-1, 514 bytes each
  TensorId spread = *g.op("spread", OpKind::Reshape{{32, 64}}, {odd}, {32, 64});  // tiles 0-7
  (void)g.mark_output(spread);
  auto compiled = compile(g, CompilerOptions{});
  ASSERT_THAT(compiled, Succeeded());
  EXPECT_THAT(verify_schedule(*compiled, VerifyOptions::strict()), IsEmpty());
  std::size_t transfers = 0;
  for (const Phase& phase : compiled->phases) {
    if (const auto* exchange = phase.as_exchange()) {
      for (const Transfer& t : exchange->transfers) {
        EXPECT_EQ(t.bytes, 516u) << debug_string(t);
        ++transfers;
      }
    }
  }
  EXPECT_EQ(transfers, 6u);
  EXPECT_THAT(lower_schedule(*compiled, exchange::Topology::k720()), Succeeded());
}

// x spans 8 tiles, so act gets one command per tile in tile order: the last tile is marked tail
// and the rest body. tiny fits on one tile, so its only command is the tail. tiny_act is the
// second operation, so its phase records OpId 1.
TEST(CompileTest, CommandsOnePerOutputTileWithTailLast) {
  Graph g;
  TensorId x = g.input("x", {32, 64});
  TensorId y = *g.gelu("act", x);
  TensorId tiny = g.input("tiny", {10});
  TensorId z = *g.gelu("tiny_act", tiny);
  (void)g.mark_output(y);
  (void)g.mark_output(z);
  auto sch = compile(g, CompilerOptions{});
  ASSERT_THAT(sch, Succeeded());
  const auto& commands = sch->phases[0].as_compute()->commands;
  ASSERT_EQ(commands.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(commands[i].tile, i);
    EXPECT_EQ(commands[i].specialization,
              (SpecializationKey{"gelu", {32, 64}, 6, i == 7 ? "tail" : "body", 16}));
    EXPECT_EQ(commands[i].inputs, (SmallList<TensorId>{x}));
    EXPECT_TRUE(commands[i].arguments.empty());
    EXPECT_TRUE(commands[i].metadata.empty());
  }
  const auto& single = sch->phases[1].as_compute()->commands;
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].specialization, (SpecializationKey{"gelu", {10}, 1, "tail", 16}));
  EXPECT_EQ(sch->phases[1].as_compute()->op, OpId{1});
}

// Phases: 0 compute a=x+x | 1 compute b=a+a | 2 compute c=b+b | 3 compute d=c*w
TEST(PlanMemoryTest, LifetimesFollowProducersAndReaders) {
  Graph g;
  TensorId x = g.input("x", {8});
  TensorId w = g.input("w", {8});
  TensorId unused = g.input("unused", {8});
  TensorId a = *g.add("a", x, x);
  TensorId b = *g.add("b", a, a);
  TensorId c = *g.add("c", b, b);
  TensorId d = *g.binary("d", OpKind::Mul{}, c, w);
  (void)g.mark_output(d);
  auto sch = compile(g, CompilerOptions{});
  ASSERT_THAT(sch, Succeeded());
  ASSERT_EQ(sch->phases.size(), 4u);
  // Looks up a tensor's half-open live range in phases. The pair 99, 99 stands for a tensor with
  // no allocation and fails every expectation.
  auto lifetime = [&](TensorId t) {
    for (const Allocation& al : sch->allocations) {
      if (al.tensor == t)
        return std::pair{al.live_from, al.live_until};
    }
    return std::pair<std::size_t, std::size_t>{99, 99};
  };
  // x is read only by phase 0 and ends after it. w is loaded before phase 0 and kept until its
  // only reader, phase 3. c is produced in phase 2 and read in phase 3.
  EXPECT_EQ(lifetime(x), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(lifetime(w), (std::pair<std::size_t, std::size_t>{0, 4}));  // read only by phase 3
  EXPECT_EQ(lifetime(a), (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(lifetime(c), (std::pair<std::size_t, std::size_t>{2, 4}));
  EXPECT_EQ(lifetime(d), (std::pair<std::size_t, std::size_t>{3, 4}));  // output: to the end
  // Read by nothing: still owns its bytes for its first phase.
  EXPECT_EQ(lifetime(unused), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_THAT(verify_schedule(*sch, VerifyOptions::strict()), IsEmpty());
}

// Two inputs that nothing reads are both loaded before phase 0: they must not
// share bytes.
TEST(PlanMemoryTest, UnreadTensorsNeverShareBytes) {
  // Each {8} tensor is 32 bytes on a single tile, so all these tensors share tile 0. Distinct
  // addresses there show that the two unread inputs do not overlap.
  Graph g;
  TensorId x = g.input("x", {8});
  (void)g.input("spare1", {8});
  (void)g.input("spare2", {8});
  (void)g.mark_output(*g.gelu("y", x));
  auto sch = compile(g, CompilerOptions{});
  ASSERT_THAT(sch, Succeeded());
  std::set<std::uint32_t> addresses;
  for (const Allocation& a : sch->allocations)
    addresses.insert(a.address);
  EXPECT_EQ(addresses.size(), sch->allocations.size());
}

// The phase-2 exchange moves small onto tiles 4-7, so only those tiles get staging allocations.
// Each one lives for that phase alone, inside the range checked below.
TEST(PlanMemoryTest, StagingLivesInTheWindowForExactlyItsPhase) {
  Graph g;
  TensorId small = g.input("small", {16, 64});  // tiles 0-3
  TensorId w = g.input("w", {32, 64});          // tiles 0-7
  TensorId a = *g.add("a", w, w);
  TensorId b = *g.add("b", a, a);
  TensorId spread = *g.op("spread", OpKind::Reshape{{32, 64}}, {small}, {32, 64});
  (void)g.mark_output(b);
  (void)g.mark_output(spread);
  auto sch = compile(g, CompilerOptions{});
  ASSERT_THAT(sch, Succeeded());
  ASSERT_NE(sch->phases[2].as_exchange(), nullptr);
  std::vector<std::uint16_t> staged_tiles;
  for (const Allocation& al : sch->allocations) {
    if (al.kind.is_home())
      continue;
    EXPECT_EQ(al.kind, AllocationKind::exchange_staging(2));
    EXPECT_EQ(al.live_from, 2u);
    EXPECT_EQ(al.live_until, 3u);
    EXPECT_EQ(al.size % 16, 0u);
    EXPECT_GE(al.address, 0x50000u);
    EXPECT_LE(al.address + al.size, 0x58000u);
    staged_tiles.push_back(al.tile);
  }
  EXPECT_THAT(staged_tiles, ElementsAre(4, 5, 6, 7));
}

TEST(PlanMemoryTest, ExhaustedSramNamesTileSizeAndLabel) {
  Graph g;
  // The single arena spans 0x8000 bytes, exactly one 32 KiB share. huge takes it, so act's
  // allocation on tile 0 fails.
  TensorId huge = g.input("huge", {64, 8192});  // 2 MiB over 64 tiles: 32 KiB each
  (void)g.mark_output(*g.gelu("act", huge));
  CompilerOptions o;
  o.data_arenas = {{0x58000, 0x60000}};
  EXPECT_THAT(compile(g, o), FailedWith(CompileError::memory_on(
                                 0, "tile 0 has no arena for 32768 bytes allocating act", 0)));
  // A tensor of 64 MiB is clamped to the tiles and then fails the same way.
  Graph big;
  // 64 MiB over 64 tiles is 1048576 bytes per tile, which the default arenas cannot hold.
  TensorId t = big.input("big", {16 * 1024 * 1024});
  (void)big.mark_output(t);
  EXPECT_THAT(compile(big, CompilerOptions{}),
              FailedWith(CompileError::memory_on(
                  0, "tile 0 has no arena for 1048576 bytes allocating big", 0)));
}

TEST(CompileTest, EncoderCompilesDeterministicallyAndSoundly) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_THAT(graph, Succeeded());
  std::vector<std::string> events;
  ScopedEventSink sink([&](const Event& e) { events.push_back(render_event(e)); });
  auto first = compile(*graph, CompilerOptions{});
  ASSERT_THAT(first, Succeeded());
  auto second = compile(*graph, CompilerOptions{});
  ASSERT_THAT(second, Succeeded());
  EXPECT_EQ(*first, *second);
  const Schedule& s = *first;
  EXPECT_EQ(s.tile_count, 64);
  EXPECT_EQ(s.layouts.size(), 22u);
  EXPECT_GE(s.phases.size(), 15u);
  std::size_t computes = 0;
  for (const Phase& p : s.phases)
    computes += p.as_compute() != nullptr;
  EXPECT_EQ(computes, 15u);
  for (const auto& [tile, peak] : s.peak_sram)
    EXPECT_LT(peak, 0x8E000u) << tile;
  EXPECT_TRUE(std::any_of(s.allocations.begin(), s.allocations.end(),
                          [](const Allocation& a) { return !a.kind.is_home(); }));
  EXPECT_THAT(verify_schedule(s, VerifyOptions::strict()), IsEmpty());
  // The two compiles emit six events between them. The three checked here come from the first
  // compile, and the peak is the largest per-tile peak.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], "INFO vorn_compiler: compiling graph operations=15 tensors=22 tiles=64");
  std::uint32_t peak = 0;
  for (const auto& [tile, p] : s.peak_sram)
    peak = std::max(peak, p);
  EXPECT_EQ(events[1], fmt::format("DEBUG vorn_compiler: planned tile SRAM peak_bytes={}", peak));
  EXPECT_EQ(events[2], fmt::format("INFO vorn_compiler: graph compilation completed phases={} "
                                   "allocations={} peak_bytes={}",
                                   s.phases.size(), s.allocations.size(), peak));
}

// Random chains of element-wise, matmul and reshape operations over random
// tile counts: every schedule verifies, and compiles identically twice.
TEST(CompileTest, RandomGraphsCompileToSoundSchedules) {
  // Seeded so every round is reproducible. Each round starts from three inputs with 1 to 40 rows
  // and 16 columns.
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    Graph g;
    std::vector<TensorId> pool;
    for (int i = 0; i < 3; ++i) {
      const std::size_t rows = 1 + rng() % 40;
      pool.push_back(g.input("in" + std::to_string(i), {rows, 16}));
    }
    for (int i = 0; i < 8; ++i) {
      // Operands come only from pool, which holds 16-column tensors. That keeps a matmul against a
      // 16x16 weight, and a reshape to twice the rows with 8 columns, well formed.
      TensorId a = pool[rng() % pool.size()];
      const std::string name = "op" + std::to_string(i);
      // rng() % 4 always selects one of the four cases, and each case overwrites this initial
      // error.
      Result<TensorId> r = graph_error("unused");
      switch (rng() % 4) {
        case 0:
          r = g.add(name, a, a);
          break;
        case 1:
          r = g.gelu(name, a);
          break;
        case 2: {
          TensorId w = g.weight("w" + std::to_string(i), {16, 16});
          r = g.matmul(name, a, w);
          break;
        }
        case 3: {
          const auto& shape = g.tensors[a.value].shape;
          // Twice the rows with 8 columns keeps the element count of rows times 16. The 8-column
          // result is left out of pool.
          r = g.op(name, OpKind::Reshape{{shape[0] * 2, 8}}, {a}, {shape[0] * 2, 8});
          break;
        }
      }
      ASSERT_THAT(r, Succeeded());
      if (g.tensors[r->value].shape[1] == 16)
        pool.push_back(*r);
      if (rng() % 3 == 0)
        (void)g.mark_output(*r);
    }
    (void)g.mark_output(TensorId{g.tensors.size() - 1});
    CompilerOptions o;
    o.tile_count = static_cast<std::uint16_t>(1 + rng() % 12);
    auto s = compile(g, o);
    ASSERT_THAT(s, Succeeded());
    EXPECT_THAT(verify_schedule(*s, VerifyOptions::strict()), IsEmpty()) << "round " << round;
    EXPECT_EQ(*s, *compile(g, o));
  }
}

}  // namespace
}  // namespace vorn
