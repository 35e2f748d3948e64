/*
 * Turns an emulation error into text. display gives a sentence that names the failed part,
 * followed by the carried message. render_debug writes the variant's name with its payload as a
 * debug tuple.
 */
#include "vorn/emulator/error.hpp"

#include "vorn/support/overloaded.hpp"

namespace vorn::emulator {

std::string EmulationError::display() const {
  // A Lowering error carries a nested error rather than a message, so that error's own display
  // supplies the text after the prefix.
  return std::visit(
      Overloaded{
          [](const Memory& e) { return "emulated memory access failed: " + e.message; },
          [](const Kernel& e) { return "emulated kernel failed: " + e.message; },
          [](const Exchange& e) { return "emulated exchange failed: " + e.message; },
          [](const Program& e) { return "emulated program is malformed: " + e.message; },
          [](const Matrix& e) { return "host matrix does not fit the plan: " + e.message; },
          [](const Lowering& e) { return "emulated schedule did not lower: " + e.error.display(); },
      },
      value);
}

void render_debug(std::string& out, const EmulationError& error) {
  // Each tag is the variant's name. Lowering passes the nested error itself to render_debug_tuple,
  // not a string.
  std::visit(
      Overloaded{
          [&](const EmulationError::Memory& e) { render_debug_tuple(out, "Memory", e.message); },
          [&](const EmulationError::Kernel& e) { render_debug_tuple(out, "Kernel", e.message); },
          [&](const EmulationError::Exchange& e) {
            render_debug_tuple(out, "Exchange", e.message);
          },
          [&](const EmulationError::Program& e) { render_debug_tuple(out, "Program", e.message); },
          [&](const EmulationError::Matrix& e) { render_debug_tuple(out, "Matrix", e.message); },
          [&](const EmulationError::Lowering& e) { render_debug_tuple(out, "Lowering", e.error); },
      },
      error.value);
}

}  // namespace vorn::emulator
