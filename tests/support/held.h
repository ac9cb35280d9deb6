#pragma once
// A `Guarded` value read or written in one step, for tests that look at the tools record.
#include <optional>
#include <utility>

#include "util/guarded.h"

template <class T, util::LockKind K>
T held_copy(const util::Guarded<T, K>& guarded) {
  util::Locked locked(guarded);
  return guarded.held();
}

template <class T, util::LockKind K, class V>
void store_held(util::Guarded<T, K>& guarded, V&& value) {
  util::Locked locked(guarded);
  guarded.held() = std::forward<V>(value);
}

template <class T, util::LockKind K>
bool held_has_value(const util::Guarded<std::optional<T>, K>& guarded) {
  util::Locked locked(guarded);
  return guarded.held().has_value();
}
