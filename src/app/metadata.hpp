// The command metadata: a machine-readable description of every command (name,
// mode, front-end arguments, result, documentation) and of every named type the
// commands and the typed events refer to, from which typed front-end bindings
// can be produced. Nothing reads it while the application runs; `orvella-dev
// metadata` writes it out.
//
// Type descriptions are JSON values:
//   {"kind": "text" | "boolean" | "u8" ... "u64" | "i8" ... "i64" | "f32" | "f64"}
//   {"kind": "optional", "inner": T}       {"kind": "list", "element": T}
//   {"kind": "tuple", "elements": [...]}   (the empty tuple: success with nothing)
//   {"kind": "reference", "name": ID, "generics": [...]}   a named type, by identity
// and a named type's entry in the type collection is
//   {"name", "module_path", "documentation", "deprecation", "generics", "shape"}.
// A record's shape is {"kind": "record", "rename_all", "deny_unknown_fields",
// "fields"}, each field {"name", "wire", "type", "omissible", "documentation"}
// ("omissible": the key may be missing); an optional type is nullable. What a
// type's owner says beyond the shape it declares beside the type
// (src/commands/type_doc.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/service/cli.hpp"
#include "src/service/init_progress.hpp"
#include "src/commands/named_type.hpp"
#include "src/commands/type_doc.hpp"
#include "src/computer/computer_action.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/dictation/dictation_records.hpp"
#include "src/pet/companion_records.hpp"
#include "src/menubar/appearance.hpp"
#include "src/menubar/menu_state.hpp"
#include "src/commands/signature.hpp"
#include "src/edu/providers.hpp"
#include "src/service/server.hpp"
#include "src/shell/window_commands.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace metadata {

using Json = support::json::OrderedJson;

// The qualified C++ name of T ("computer::ComputerStatus"), its identity here.
template <class T>
constexpr std::string_view type_id() {
  std::string_view p = __PRETTY_FUNCTION__;
  const auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

// The named types that descriptions refer to, keyed by identity, in the order of
// first use.
class TypeCollection {
 public:
  bool contains(std::string_view id) const { return index_.contains(std::string(id)); }
  const Json* find(std::string_view id) const;
  Json* find(std::string_view id);
  // Adds the entry when its identity is new; keeps the first otherwise.
  void insert(std::string id, Json entry);
  std::size_t size() const { return entries_.size(); }
  // {identity: entry, ...} in the order of first use.
  Json to_json() const;

 private:
  std::vector<std::pair<std::string, Json>> entries_;
  std::map<std::string, std::size_t> index_;
};

// A named type's entry: its name and module path (from its identity) and shape.
Json named_entry(std::string_view id, Json shape, Json generics = Json::array(),
                 std::string_view documentation = {});
// A field of a record or of a tagged variant.
Json field_entry(std::string_view name, std::string_view wire, Json type, std::string_view documentation = {},
                 bool omissible = false);
Json reference_to(std::string_view id, Json generics = Json::array());

template <class T>
Json describe(TypeCollection& types);

// The shape of a named type. Records and enumerations described with
// Boost.Describe and named_type::Opaque types need nothing more; other named
// types specialise this.
template <class T>
Json shape(TypeCollection& types);

namespace detail {
using commands::signature::is_channel;
using commands::signature::is_optional;
using commands::signature::is_vector;

template <class T>
constexpr std::string_view number_kind() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else
    return "f64";
}

constexpr std::string_view field_name(std::string_view member) {
  if (!member.empty() && member.back() == '_') member.remove_suffix(1);
  return member;
}

// Whether every field that T's owner documents is a member of T.
template <class T>
constexpr bool documents_members_only() {
  for (const auto& field : type_doc::of<T>.fields) {
    bool found = false;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { found = found || field_name(d.name) == field.name; });
    if (!found) return false;
  }
  return true;
}

template <class T>
Json record_shape(TypeCollection& types) {
  static_assert(documents_members_only<T>(), "a documented field is no member of the record");
  Json fields = Json::array();
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    using Member = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    const auto* doc = type_doc::field_of<T>(field_name(d.name));
    fields.push_back(field_entry(field_name(d.name), support::json::key_of<T>(d.name), describe<Member>(types),
                                 doc ? doc->documentation : std::string_view(), doc && doc->omissible));
  });
  const bool camel = support::json::key_style<T> == support::json::KeyStyle::camel;
  return {{"kind", "record"},
          {"rename_all", camel ? Json("camelCase") : Json(nullptr)},
          {"deny_unknown_fields", type_doc::of<T>.deny_unknown_fields},
          {"fields", std::move(fields)}};
}

template <class E>
Json enum_shape() {
  Json variants = Json::array();
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    variants.push_back({{"name", d.name}, {"wire", d.name}});
  });
  return {{"kind", "enum"}, {"variants", std::move(variants)}};
}
}  // namespace detail

template <class T>
Json shape(TypeCollection& types) {
  if constexpr (named_type::OpaqueType<T>) {
    (void)types;
    return {{"kind", "unspecified"}};
  } else if constexpr (support::json::DescribedEnum<T>) {
    (void)types;
    return detail::enum_shape<T>();
  } else {
    static_assert(support::json::DescribedRecord<T>, "a named type needs a description");
    return detail::record_shape<T>(types);
  }
}

// The framework's generic channel type, as the metadata first names it.
inline constexpr std::string_view channel_id = "host::Channel";

template <class T>
Json describe(TypeCollection& types) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<T, support::Secret>) {
    (void)types;
    return {{"kind", "text"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    (void)types;
    return {{"kind", "boolean"}};
  } else if constexpr (std::is_arithmetic_v<T>) {
    (void)types;
    return {{"kind", detail::number_kind<T>()}};
  } else if constexpr (detail::is_optional<T>::value) {
    return {{"kind", "optional"}, {"inner", describe<typename T::value_type>(types)}};
  } else if constexpr (detail::is_vector<T>::value) {
    return {{"kind", "list"}, {"element", describe<typename T::value_type>(types)}};
  } else if constexpr (detail::is_channel<T>::value) {
    if (!types.contains(channel_id)) {
      types.insert(std::string(channel_id),
                   named_entry(channel_id,
                               {{"kind", "record"},
                                {"rename_all", nullptr},
                                {"deny_unknown_fields", false},
                                {"fields", Json::array({field_entry("id", "id", {{"kind", "u32"}})})}},
                               Json::array({"T"})));
    }
    return reference_to(channel_id, Json::array({describe<typename detail::is_channel<T>::payload>(types)}));
  } else {
    constexpr auto id = type_id<T>();
    if (!types.contains(id)) {
      // Entered before its shape is built, so that a type that refers to
      // itself does not recurse for ever.
      types.insert(std::string(id), named_entry(id, Json(nullptr), Json::array(), type_doc::of<T>.documentation));
      (*types.find(id))["shape"] = shape<T>(types);
    }
    return reference_to(id);
  }
}

inline Json empty_tuple() { return {{"kind", "tuple"}, {"elements", Json::array()}}; }

// Named types whose JSON is written by hand describe their shape by hand too.
template <>
Json shape<server::ServerReadyData>(TypeCollection& types);
template <>
Json shape<server::InitStep>(TypeCollection& types);
template <>
Json shape<computer::control::ComputerControlEpoch>(TypeCollection& types);
template <>
Json shape<computer::ComputerAction>(TypeCollection& types);
template <>
Json shape<cli::sqlite_migration::SqliteMigrationProgress>(TypeCollection& types);
template <>
Json shape<window_commands::LinuxDisplayBackend>(TypeCollection& types);
template <>
Json shape<init_progress::LoadingWindowComplete>(TypeCollection& types);
template <>
Json shape<edu::session::EduPlanVendor>(TypeCollection& types);
template <>
Json shape<dictation::DictationMime>(TypeCollection& types);
template <>
Json shape<companion_records::CompanionWindowAction>(TypeCollection& types);
template <>
Json shape<menu_bar::ComputerMenuDestination>(TypeCollection& types);
template <>
Json shape<appearance::DockIconChoice>(TypeCollection& types);

// One command's record.
struct CommandRecord {
  bool asynchronous = false;
  std::string name;
  std::vector<std::pair<std::string, Json>> arguments;  // (declared name, type)
  // Absent when the command declares no result; otherwise {"value": T} or
  // {"ok": T, "error": E}.
  std::optional<Json> result;
  std::string documentation;
  std::optional<std::string> deprecation;
};

Json to_json(const CommandRecord& record);

// Describes every command into `types` and returns the records, one per
// command, in declaration order.
std::vector<CommandRecord> export_commands(TypeCollection& types);

// Turns the framework's channel type into an opaque definition that bindings
// render as the front end's own channel class, "Channel".
void rewrite_channel(TypeCollection& types);

// The whole metadata as the registry builder holds it: the command records,
// then the channel rewrite, then the typed events' payload types.
struct Metadata {
  std::vector<CommandRecord> commands;
  TypeCollection types;
};
Metadata build();

// {"commands": [...], "types": {...}}
Json to_json(const Metadata& metadata);

}  // namespace metadata
