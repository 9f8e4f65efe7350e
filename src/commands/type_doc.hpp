// What a named type's entry in the command metadata says beyond its shape,
// declared once by the type's owner beside the type: its documentation, its
// fields' documentation, which keys may be missing on the wire, and whether a
// reader refuses members it does not know. A type that declares nothing has
// none of these.
//
//   inline constexpr type_doc::Field kStatusFields[] = {
//       {.name = "control_supported", .documentation = "...", .omissible = true}};
//   template <>
//   inline constexpr type_doc::Type type_doc::of<ComputerStatus> = {.fields = kStatusFields};
#pragma once

#include <span>
#include <string_view>

namespace type_doc {

struct Field {
  // The member's declared name, without a trailing "_" ("control_supported").
  std::string_view name;
  std::string_view documentation = {};
  // The key may be missing: left out when the value is empty, or read as its default.
  bool omissible = false;
};

struct Type {
  // Lines joined with a line feed, as a documentation comment gives them.
  std::string_view documentation = {};
  std::span<const Field> fields = {};
  // A reader refuses any member that is not one of the fields.
  bool deny_unknown_fields = false;
};

template <class T>
inline constexpr Type of = {};

// The declaration of `member`, none when the type declares nothing about it.
template <class T>
constexpr const Field* field_of(std::string_view member) {
  for (const auto& field : of<T>.fields) {
    if (field.name == member) return &field;
  }
  return nullptr;
}

}  // namespace type_doc
