// The benchmark programs' entry: Google Benchmark's own, after the same
// huge-page heap restart vornc makes, so the figures are the library's as the
// tool runs it. Set GLIBC_TUNABLES (for example glibc.malloc.hugetlb=0) to
// measure in small pages instead.
//
// The heap also keeps what an iteration frees for the next one, as a process
// that compiles again and again would configure it. Left to itself, glibc
// gives the top of its heap back to the kernel whenever more than twice its
// mmap threshold is free, and raises that threshold only when a freed block
// is below 32 MiB. A board-sized product's allocation list is above that
// (44 MB for the 4096 GEMM), so each iteration of the largest runs gave back,
// and faulted in again, a hundred megabytes that the smaller runs kept: a
// cost of glibc's heuristic, not of the library, that grew faster than the
// work. Set VORN_BENCH_GLIBC_HEAP=1 to keep glibc's own thresholds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "huge_pages.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

void keep_freed_memory() {
#if defined(__GLIBC__)
  const char* glibc_heap = std::getenv("VORN_BENCH_GLIBC_HEAP");
  if (glibc_heap != nullptr && std::string_view(glibc_heap) == "1")
    return;
  // Blocks up to 32 MiB come from the heap, and a free never trims it.
  constexpr int mmap_threshold = 32 << 20;
  constexpr int never = 1 << 30;
  (void)mallopt(M_MMAP_THRESHOLD, mmap_threshold);
  (void)mallopt(M_TRIM_THRESHOLD, never);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  vorn::tools::restart_with_huge_page_heap(argv);
  keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
