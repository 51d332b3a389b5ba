#pragma once
// What a header needs to declare a record's description beside its struct, without the
// reader and writers:
//
//   struct Output { ... };
//   void tarnwick_describe(rec::Fields<Output>& f);

namespace tarnwick::rec {
template <class T>
class Fields;
template <class T>
class Variants;
}  // namespace tarnwick::rec
