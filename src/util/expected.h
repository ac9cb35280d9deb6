#pragma once
// Failures are values: an operation that can fail answers std::expected<T, std::string>,
// whose error is the text a person or the page reads.
#include <expected>
#include <string>
#include <utility>

template <class T>
using Result = std::expected<T, std::string>;

// Unwraps `expr` into `name`, or returns its error from the enclosing function.
#define TRY_ASSIGN(name, expr)                                                  \
  auto name##_result = (expr);                                                  \
  if (!name##_result) return std::unexpected(std::move(name##_result).error()); \
  auto name = std::move(*name##_result)

#define TRY(expr)                                                             \
  do {                                                                        \
    auto try_result_ = (expr);                                                \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)
