// Builds a small graph with the builders, validates it and prints it.
#include <cstdio>

#include <vorn/compiler.hpp>

int main() {
  vorn::Graph graph;
  auto x = graph.input("x", {32, 64});
  auto w = graph.weight("w", {64, 128});
  auto y = graph.matmul("project", x, w);
  if (!y) {
    std::fprintf(stderr, "%s\n", y.error().display().c_str());
    return 1;
  }
  auto out = graph.gelu("activate", *y);
  if (!out || !graph.mark_output(*out)) {
    std::fprintf(stderr, "building the graph failed\n");
    return 1;
  }
  if (auto valid = graph.validate(); !valid) {
    std::fprintf(stderr, "%s\n", valid.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", vorn::debug_string(graph).c_str());
  return 0;
}
