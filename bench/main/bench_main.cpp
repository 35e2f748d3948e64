// The benchmark programs' entry: Google Benchmark's own, after the same
// huge-page heap restart vornc makes, so the figures are the library's as the
// tool runs it. Set GLIBC_TUNABLES (for example glibc.malloc.hugetlb=0) to
// measure in small pages instead.
#include <benchmark/benchmark.h>

#include "huge_pages.hpp"

int main(int argc, char** argv) {
  vorn::tools::restart_with_huge_page_heap(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
