// Named types that the command set refers to before their owning module has
// declared their fields. Such a type derives from named_type::Opaque: it keeps
// its name (commands and the metadata refer to it) and carries its JSON value
// unchanged in both directions until its owner gives it real members.
//
//   namespace appearance { struct DockIconChoice : named_type::Opaque {}; }
#pragma once

#include <concepts>
#include <type_traits>

#include "support/json.hpp"

namespace named_type {

struct Opaque {
  support::json::Json value;
};

template <class T>
concept OpaqueType = std::derived_from<T, Opaque> && !std::same_as<T, Opaque>;

}  // namespace named_type

namespace nlohmann {

template <class T>
requires named_type::OpaqueType<T>
struct adl_serializer<T, void> {
  template <class J>
  static void to_json(J& j, const T& value) {
    j = J(value.value);
  }
  template <class J>
  static void from_json(const J& j, T& value) {
    value.value = support::json::Json(j);
  }
};

}  // namespace nlohmann
