#pragma once
// The two JSON forms: records written field by field keep their declared order
// (`Record`), object trees keep every object's keys in byte-wise sorted order (`Tree`).
// Both write an absent optional value and a non-finite float as null.
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace util {

using Record = nlohmann::ordered_json;
using Tree = nlohmann::json;

// Compact text of either form; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump(const Record& value);
std::string dump(const Tree& value);

// A float as JSON: null when it is not finite.
template <class J = Record>
J number(double v) {
  if (!std::isfinite(v)) return J(nullptr);
  return J(v);
}

// An optional value as JSON: null when absent.
template <class J = Record, class T>
J optional(const std::optional<T>& v) {
  if (!v) return J(nullptr);
  if constexpr (std::is_floating_point_v<T>) return number<J>(*v);
  else return J(*v);
}

}  // namespace util
