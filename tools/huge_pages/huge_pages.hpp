// A tool's one process-wide setting: its heap in transparent huge pages.
//
// A board-sized product builds hundreds of megabytes of plan and programs in
// one short run. Where the system's transparent huge pages are opt-in
// ("madvise"), that memory is faulted in 4 KiB at a time, and the faults take
// about a third of the run. glibc's allocator opts its heap in when the
// `glibc.malloc.hugetlb` tunable is 1, but reads its tunables only when a
// process starts, so vornc restarts itself once with the tunable added to
// GLIBC_TUNABLES; the benchmark programs do the same, so that they measure the
// library as vornc runs it. This is each program's own choice for its own
// process: the library never changes how its callers allocate.
#pragma once

namespace vorn::tools {

// Restarts the running program with the same arguments and the tunable set,
// unless GLIBC_TUNABLES already names it (a caller's choice, or the restart
// itself) or this is not a glibc Linux build. Returns only when no restart
// happened; a failed restart leaves the environment as it was.
void restart_with_huge_page_heap(char** argv);

}  // namespace vorn::tools
