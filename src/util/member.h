#pragma once
// What a pointer to a data member points into: for rows of a table that each name the
// member they fill.

namespace util {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

}  // namespace util
