// The compiler library's one error type.
//
// Every fallible operation returns `Result<T>`: its value or a `CompileError`
// whose variant names the failing stage (Graph: malformed input; Memory: SRAM,
// address and size failures; Exchange: the encoder's error, converted
// implicitly and unchanged). The variant and the message are the whole error.
// `VORN_TRY` and `VORN_ASSIGN_OR_RETURN` propagate errors without boilerplate.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "vorn/exchange/error.hpp"
#include "vorn/support/debug.hpp"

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
  static CompileError memory(std::string message) { return Memory{std::move(message)}; }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // "invalid graph: …", "SRAM allocation failed: …" or "exchange lowering failed: …".
  std::string display() const;

  bool operator==(const CompileError&) const = default;
};

// `Graph("message")`, `Memory("message")` or `Exchange(Tile(5))`.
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

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

// Evaluates `expr` (an expected); returns its error from the enclosing
// function when it holds one.
#define VORN_TRY(expr)                                             \
  do {                                                             \
    if (auto vorn_try_result_ = (expr); !vorn_try_result_) {       \
      return std::unexpected(std::move(vorn_try_result_).error()); \
    }                                                              \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (an expected), returning
// its error from the enclosing function when it holds one.
#define VORN_ASSIGN_OR_RETURN(lhs, expr) \
  VORN_ASSIGN_OR_RETURN_IMPL(VORN_CONCAT(vorn_result_, __LINE__), lhs, expr)
#define VORN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                                \
  if (!tmp)                                         \
    return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
