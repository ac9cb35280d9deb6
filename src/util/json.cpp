/*
 * Both forms are written compact, unindented, with non-ASCII kept as UTF-8 rather than escaped.
 */
#include "util/json.h"

namespace util {

std::string dump(const Record& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump(const Tree& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace util
