#pragma once
// An enum's texts are one table of rows, indexed by the enum's value, each row naming its
// enumerator: a static_assert of `in_enum_order` refuses a table whose rows are out of order.
#include <array>
#include <cstddef>

namespace util {

template <class Row, std::size_t N, class E>
constexpr bool in_enum_order(const std::array<Row, N>& rows, E Row::*key) {
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].*key) != i) return false;
  return true;
}

}  // namespace util
