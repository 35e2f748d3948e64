/*
 * Restarts a glibc Linux process once through /proc/self/exe with glibc.malloc.hugetlb=1 added to
 * GLIBC_TUNABLES; elsewhere the call does nothing.
 */
#include "huge_pages.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#if defined(__linux__) && defined(__GLIBC__)
#include <unistd.h>
#endif

namespace vorn::tools {

void restart_with_huge_page_heap(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
  constexpr std::string_view variable = "GLIBC_TUNABLES";
  constexpr std::string_view tunable = "glibc.malloc.hugetlb";
  const char* current = std::getenv(variable.data());
  const std::optional<std::string> before =
      current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  // Any mention of the tunable, whatever its value, stops here, which also ends the restarted
  // process's own call.
  if (before && before->find(tunable) != std::string::npos)
    return;
  // Existing tunables are kept: "a=1" becomes "a=1:glibc.malloc.hugetlb=1".
  std::string updated = before && !before->empty() ? *before + ":" : std::string();
  updated.append(tunable).append("=1");
  if (setenv(variable.data(), updated.c_str(), 1) != 0)
    return;
  // execv returns only on failure.
  execv("/proc/self/exe", argv);
  // Still here: the run goes on in small pages, with the caller's environment.
  if (before)
    setenv(variable.data(), before->c_str(), 1);
  else
    unsetenv(variable.data());
#else
  (void)argv;
#endif
}

}  // namespace vorn::tools
