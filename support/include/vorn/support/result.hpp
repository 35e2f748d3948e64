// Error propagation for every library of the project.
//
// Each library has one error type and returns `std::expected<T, ThatError>`
// from every fallible operation. These macros forward the error of an inner
// call unchanged (converting it where the enclosing error type accepts it, as
// `CompileError` accepts an `ExchangeError`) and leave the value otherwise.
// They evaluate their argument once and never throw.
#pragma once

#include <expected>
#include <utility>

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
