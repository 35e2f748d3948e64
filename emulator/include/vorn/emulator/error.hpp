// The emulator's one error type.
//
// Every fallible emulator operation returns `EmulationResult<T>`: its value or
// an `EmulationError` whose variant names what failed (Memory: an access
// outside a tile's SRAM or outside the exchange window; Kernel: an unknown
// kernel or a launch that does not fit it; Exchange: a malformed or unpaired
// exchange program; Program: steps that cannot run in bulk-synchronous order;
// Matrix: a host matrix that does not fit a plan; Lowering: the schedule did
// not lower). Messages name the tile, the phase and the kernel or exchange
// where the fault lies; the variant and the message are the whole error.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "vorn/common/error.hpp"
#include "vorn/support/debug.hpp"

namespace vorn::emulator {

struct EmulationError {
  // A read or write outside a tile's SRAM, or a receive outside the exchange
  // window.
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  // An unknown kernel, or a launch whose inputs, shape, arguments or
  // alignment do not fit the kernel.
  struct Kernel {
    std::string message;
    bool operator==(const Kernel&) const = default;
  };
  // An exchange program with a malformed word sequence, or whose send and
  // receive roles do not pair up.
  struct Exchange {
    std::string message;
    bool operator==(const Exchange&) const = default;
  };
  // Tile programs whose steps cannot run in one bulk-synchronous order.
  struct Program {
    std::string message;
    bool operator==(const Program&) const = default;
  };
  // A host matrix whose shape does not match a plan's blocks.
  struct Matrix {
    std::string message;
    bool operator==(const Matrix&) const = default;
  };
  // The schedule to emulate failed to lower.
  struct Lowering {
    CompileError error;
    bool operator==(const Lowering&) const = default;
  };

  std::variant<Memory, Kernel, Exchange, Program, Matrix, Lowering> value;

  // NOLINTBEGIN(google-explicit-constructor): each variant is an error.
  EmulationError(Memory v) : value(std::move(v)) {}
  EmulationError(Kernel v) : value(std::move(v)) {}
  EmulationError(Exchange v) : value(std::move(v)) {}
  EmulationError(Program v) : value(std::move(v)) {}
  EmulationError(Matrix v) : value(std::move(v)) {}
  EmulationError(Lowering v) : value(std::move(v)) {}
  // NOLINTEND(google-explicit-constructor)

  static EmulationError memory(std::string message) { return Memory{std::move(message)}; }
  static EmulationError kernel(std::string message) { return Kernel{std::move(message)}; }
  static EmulationError exchange(std::string message) { return Exchange{std::move(message)}; }
  static EmulationError program(std::string message) { return Program{std::move(message)}; }
  static EmulationError matrix(std::string message) { return Matrix{std::move(message)}; }
  static EmulationError lowering(CompileError error) { return Lowering{std::move(error)}; }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // "emulated memory access failed: …", "emulated kernel failed: …",
  // "emulated exchange failed: …", "emulated program is malformed: …",
  // "host matrix does not fit the plan: …" or "emulated schedule did not
  // lower: " followed by the compiler's own display.
  std::string display() const;

  bool operator==(const EmulationError&) const = default;
};

// `Memory("message")`, …, `Lowering(Graph("message"))`.
void render_debug(std::string& out, const EmulationError& error);
using vorn::PrintTo;

template <class T>
using EmulationResult = std::expected<T, EmulationError>;

}  // namespace vorn::emulator
