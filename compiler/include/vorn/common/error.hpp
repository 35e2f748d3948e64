// The compiler library's one error type.
//
// Every fallible operation returns `Result<T>`: its value or a `CompileError`
// whose variant names the failing stage (Graph: malformed input; Memory: SRAM,
// address and size failures; Exchange: the encoder's error, converted
// implicitly and unchanged). The variant and the message are the whole error,
// except that a memory error also carries, as fields, the tile whose SRAM
// failed and the phase it failed at when the failing step knows them, so no
// caller has to read them out of the message.
// `VORN_TRY` and `VORN_ASSIGN_OR_RETURN` (from the support library) propagate
// errors without boilerplate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vorn/exchange/error.hpp"
#include "vorn/support/debug.hpp"
#include "vorn/support/result.hpp"

namespace vorn {

struct CompileError {
  // Malformed graphs, options, configurations, transfers and compositions.
  struct Graph {
    std::string message;
    bool operator==(const Graph&) const = default;
  };
  // Tile SRAM that cannot be allocated, address and size overflow, missing
  // allocations.
  struct Memory {
    std::string message;
    std::optional<std::uint16_t> tile;  // the tile whose SRAM failed, when one is to blame
    std::optional<std::size_t> phase;   // the phase from which the failed data would have lived
    bool operator==(const Memory&) const = default;
  };
  // A failure of the exchange-instruction encoder.
  struct Exchange {
    exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  std::variant<Graph, Memory, Exchange> value;

  // NOLINTBEGIN(google-explicit-constructor): encoder errors convert unchanged.
  CompileError(Graph v) : value(std::move(v)) {}
  CompileError(Memory v) : value(std::move(v)) {}
  CompileError(Exchange v) : value(std::move(v)) {}
  CompileError(exchange::ExchangeError e) : value(Exchange{e}) {}
  // NOLINTEND(google-explicit-constructor)

  static CompileError graph(std::string message) { return Graph{std::move(message)}; }
  static CompileError memory(std::string message) { return Memory{std::move(message), {}, {}}; }
  // A memory error of one tile, at `phase` when it is known.
  static CompileError memory_on(std::uint16_t tile, std::string message,
                                std::optional<std::size_t> phase = std::nullopt) {
    return Memory{std::move(message), tile, phase};
  }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // "invalid graph: …", "SRAM allocation failed: …" or "exchange lowering failed: …".
  std::string display() const;

  bool operator==(const CompileError&) const = default;
};

// `Graph("message")`, `Memory("message")` (`Memory { message: "message",
// tile: Some(3), phase: None }` when it names a tile or phase) or
// `Exchange(Tile(5))`.
void render_debug(std::string& out, const CompileError& error);

template <class T>
using Result = std::expected<T, CompileError>;

// Shorthands for returning an error from a function that returns `Result<T>`
// or `std::expected<T, ExchangeError>`.
inline std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
inline std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}
inline std::unexpected<CompileError> memory_error_on(std::uint16_t tile, std::string message,
                                                     std::optional<std::size_t> phase = {}) {
  return std::unexpected(CompileError::memory_on(tile, std::move(message), phase));
}

}  // namespace vorn
