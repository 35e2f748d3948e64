// Links the installed vorn package and uses both libraries.
#include <cstdio>

#include <vorn/compiler.hpp>

int main() {
  vorn::Graph graph;
  auto x = graph.input("x", {4, 8});
  auto y = graph.gelu("y", x);
  if (!y || !graph.mark_output(*y) || !graph.validate())
    return 1;
  vorn::CompileError error = vorn::exchange::ExchangeError::count(0);
  std::printf("consumer ok: %s\n", error.display().c_str());
  return 0;
}
