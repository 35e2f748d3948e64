/*
 * Turns a CompileError into text in two ways: display gives a one-line message prefixed by its
 * kind, and render_debug writes a debug form. For exchange errors, both defer to the nested
 * error's own display or debug rendering.
 */
#include "vorn/common/error.hpp"

#include "vorn/support/overloaded.hpp"

namespace vorn {

std::string CompileError::display() const {
  return std::visit(
      Overloaded{
          [](const Graph& e) { return "invalid graph: " + e.message; },
          [](const Memory& e) { return "SRAM allocation failed: " + e.message; },
          [](const Exchange& e) { return "exchange lowering failed: " + e.error.display(); },
      },
      value);
}

void render_debug(std::string& out, const CompileError& error) {
  std::visit(
      Overloaded{
          [&](const CompileError::Graph& e) { render_debug_tuple(out, "Graph", e.message); },
          [&](const CompileError::Memory& e) {
            // When tile and phase both test false, the error renders in the short tuple form, as a
            // graph error does. Otherwise it is a record with all three fields, so a set tile or
            // phase is never dropped.
            if (!e.tile && !e.phase) {
              render_debug_tuple(out, "Memory", e.message);
              return;
            }
            DebugRecord(out, "Memory")
                .field("message", e.message)
                .field("tile", e.tile)
                .field("phase", e.phase);
          },
          [&](const CompileError::Exchange& e) { render_debug_tuple(out, "Exchange", e.error); },
      },
      error.value);
}

}  // namespace vorn
