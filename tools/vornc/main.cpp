// vornc: compile, plan and lower from the command line, and print what the
// result holds. Every subcommand is a record in `commands()` run by one
// driver (command.hpp). A flag value the command cannot take prints one line
// naming the flag and what it accepts, and exits 2 before any work starts; a
// library error prints the library's message and exits 1.
#include <vector>

#include "command.hpp"
#include "huge_pages.hpp"

int main(int argc, char** argv) {
  vorn::tools::restart_with_huge_page_heap(argv);
  const std::vector<vornc::Command> commands = vornc::commands();
  return vornc::run_vornc(argc, argv, commands);
}
