// JSON for records declared once with Boost.Describe, and the one strict reader
// for files and peers' messages.
//
//   struct Status { Phase phase; std::optional<std::string> error; bool canRetry; };
//   BOOST_DESCRIBE_STRUCT(Status, (), (phase, error, canRetry))
//
// Members travel under their camelCase names (a trailing "_" is dropped and
// snake_case becomes camelCase); a record that keeps its member names as they are
// says so with `template <> constexpr auto support::json::key_style<T> = KeyStyle::exact;`.
// Described enumerations travel as their enumerator names, written as the wire
// strings ("signIn", "closeFailed"). std::optional members write null when empty
// and read absent or null as empty.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace support::json {

using Json = nlohmann::json;                 // objects with keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects with keys in insertion order

enum class KeyStyle { camel, exact };

template <class T>
constexpr KeyStyle key_style = KeyStyle::camel;

// "app_name" -> "appName"; "path" stays; "value_" -> "value".
std::string camel_case(std::string_view name);

template <class T>
std::string key_of(std::string_view member) {
  if constexpr (key_style<T> == KeyStyle::exact) {
    if (!member.empty() && member.back() == '_') member.remove_suffix(1);
    return std::string(member);
  } else {
    return camel_case(member);
  }
}

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && !std::is_union_v<T>;

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

template <DescribedEnum E>
std::string_view enum_name(E value) {
  std::string_view out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == value) out = d.name;
  });
  return out;
}

template <DescribedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  std::optional<E> out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (!out && name == d.name) out = d.value;
  });
  return out;
}

// Limits of the strict reader.
struct Limits {
  std::size_t max_bytes = 1 << 20;
  std::size_t max_depth = 64;
};

// Parses `text` strictly: at most limits.max_bytes bytes, nesting at most
// limits.max_depth, no duplicate member names, nothing after the value. Integers
// stay integers and fractions stay floats. The error text says what was wrong.
Result<Json> parse_strict(std::string_view text, Limits limits = {});
Result<OrderedJson> parse_strict_ordered(std::string_view text, Limits limits = {});

// ---- Strict reading of records --------------------------------------------
//
// read<T>(value) reads a value without exceptions: booleans, strings, numbers
// (an integer member takes only a JSON integer within its type's range),
// std::optional (absent or null is empty), std::vector, described enumerations
// (their names) and described records. A record reads its members under their
// keys (key_style<T>); how strictly, and in whose words a refusal is put, is the
// record's `record_rules<T>`:
//
//   template <> constexpr support::json::RecordRules support::json::record_rules<Input> = {
//       .name = "Input", .refuse_unknown = true, .omissible = kInputOmissible, .wording = input_wording};
//
// A type that needs a reader of its own specialises Reader<T> with
// `static Status read(const Json&, T&)`; a tagged variant (std::variant of
// described records told apart by the member "type") declares variant_tags<V>.
// Duplicate keys never reach a reader: parse_strict refuses them.

// The error texts keep the kind and number of the JSON library's exceptions
// ("[json.exception.type_error.302] ..."), as pages and logs have always read them.
enum class Fault { type_error, missing_key, out_of_range, other_error };
std::string fault_text(Fault fault, std::string_view message);

// What was expected where a value did not fit, for a refusal's words.
struct Expected {
  enum class Shape { boolean, string, number, integer, list, record, enumeration, variant, other };
  Shape shape = Shape::other;
  bool is_signed = false;        // integers
  int bits = 0;                  // integers
  std::string_view name = {};    // records and enumerations
  Shape element = Shape::other;  // lists: the shape of an element
};

// What a record's reading found wrong, before the record's wording puts it in words.
struct Refusal {
  enum class Kind {
    not_record,    // the value is not an object (nor an array where the record takes one)
    unknown_key,   // `key` is none of the record's keys
    missing_key,   // `key` is required and absent
    wrong_type,    // the value under `key` is not what `expected` says (for a list, `element` tells
                   // that an element of it is at fault)
    out_of_range,  // the integer under `key` lies outside its type's range
    bad_length,    // the array form holds `value.size()` elements
    unknown_tag,   // a tagged variant's "type", or an enumeration's text, names nothing
  };
  Kind kind = Kind::not_record;
  Json value = {};  // the value at fault
  Expected expected = {};
  std::string key = {};  // the member at fault, when one is
  bool element = false;
  std::string_view record = {};            // the record's name in its rules
  std::span<const std::string> keys = {};  // the record's keys, in declared order
};

using Wording = std::string (*)(const Refusal&);

// The words of the JSON library's own exceptions, as described records have
// always been refused.
std::string library_wording(const Refusal& refusal);

// "`a`, `b`, `c`": the keys quoted, for "expected one of ..." texts.
std::string quoted_keys(std::span<const std::string> keys, std::string_view separator = ", ",
                        std::string_view last_separator = ", ");

enum class Walk {
  declared,    // members in declared order, each found or refused as missing
  input,       // the object's keys in their order, then the missing keys in declared order
  keys_first,  // unknown keys, then missing keys, then the members in declared order
};

struct RecordRules {
  std::string_view name = {};   // the record's name in refusals
  bool refuse_unknown = false;  // a key that is no member's is refused
  Walk walk = Walk::declared;
  // The array form: the members in declared order, at least `sequence_min`
  // and at most all of them.
  bool sequence = false;
  std::size_t sequence_min = 0;
  // Members (by their declared names) that may be absent and keep their
  // defaults; std::optional members always may, and `all_omissible` lets every
  // member be absent.
  std::span<const std::string_view> omissible = {};
  bool all_omissible = false;
  // With Walk::declared: unknown keys are refused before any member is read.
  bool unknown_first = false;
  Wording wording = nullptr;  // nullptr: library_wording
};

template <class T>
constexpr RecordRules record_rules = {};

template <class T>
struct Reader;  // specialised by a type that reads itself

template <class V>
constexpr std::span<const std::string_view> variant_tags = {};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
concept OwnReader = requires(const Json& j, T& out) {
  { Reader<T>::read(j, out) } -> std::same_as<Status>;
};

// The rules were declared for T (a record that reads strictly), rather than left as they are.
template <class T>
constexpr bool declared_rules = !record_rules<T>.name.empty() || record_rules<T>.wording != nullptr;

template <class T>
std::span<const std::string> keys_of() {
  static const auto keys = [] {
    std::vector<std::string> out;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { out.push_back(key_of<T>(d.name)); });
    return out;
  }();
  return keys;
}

// The position of the member declared as `member`.
template <class T>
std::size_t index_of(std::string_view member) {
  std::size_t index = 0, found = 0;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (member == d.name) found = index;
    ++index;
  });
  return found;
}

template <class T>
Expected expected_of() {
  using Shape = Expected::Shape;
  if constexpr (is_optional<T>::value) {
    return expected_of<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return {.shape = Shape::boolean};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {.shape = Shape::string};
  } else if constexpr (std::is_integral_v<T>) {
    return {.shape = Shape::integer, .is_signed = std::is_signed_v<T>, .bits = static_cast<int>(sizeof(T) * 8)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {.shape = Shape::number};
  } else if constexpr (is_vector<T>::value) {
    return {.shape = Shape::list, .element = expected_of<typename T::value_type>().shape};
  } else if constexpr (is_variant<T>::value) {
    return {.shape = Shape::variant};
  } else if constexpr (DescribedEnum<T>) {
    return {.shape = Shape::enumeration, .name = record_rules<T>.name};
  } else if constexpr (DescribedRecord<T>) {
    return {.shape = Shape::record, .name = record_rules<T>.name};
  } else {
    return {};
  }
}

// Where a value is read: the record whose words refuse it and the member's key.
struct Place {
  Wording wording = nullptr;
  std::string_view record = {};
  std::string_view key = {};
  std::span<const std::string> keys = {};
};

inline std::string word(const Place& place, Refusal refusal) {
  refusal.record = place.record;
  if (refusal.key.empty()) refusal.key = std::string(place.key);
  refusal.keys = place.keys;
  return (place.wording ? place.wording : library_wording)(refusal);
}

template <class T>
Status read_at(const Json& j, T& out, const Place& place);

template <class T>
Status read_integer(const Json& j, T& out, const Place& place) {
  const auto refuse = [&](Refusal::Kind kind) {
    return fail(word(place, Refusal{.kind = kind, .value = j, .expected = expected_of<T>()}));
  };
  if (!j.is_number_integer()) return refuse(Refusal::Kind::wrong_type);
  bool fits;
  if (j.is_number_unsigned()) {
    fits = j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else {
    const auto n = j.get<std::int64_t>();
    fits = n < 0 ? std::is_signed_v<T> && n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
                 : static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  if (!fits) return refuse(Refusal::Kind::out_of_range);
  out = j.is_number_unsigned() ? static_cast<T>(j.get<std::uint64_t>()) : static_cast<T>(j.get<std::int64_t>());
  return ok();
}

template <class T>
Status read_record(const Json& j, T& out);
template <class V>
Status read_variant(const Json& j, V& out);

template <class E>
Status read_enum(const Json& j, E& out, const Place& place) {
  const Place own{record_rules<E>.wording ? record_rules<E>.wording : place.wording, place.record, place.key,
                  place.keys};
  if (!j.is_string())
    return fail(word(own, Refusal{.kind = Refusal::Kind::wrong_type, .value = j, .expected = expected_of<E>()}));
  const auto found = enum_from_name<E>(j.get_ref<const std::string&>());
  if (!found)
    return fail(word(own, Refusal{.kind = Refusal::Kind::unknown_tag, .value = j, .expected = expected_of<E>()}));
  out = *found;
  return ok();
}

template <class T>
Status read_at(const Json& j, T& out, const Place& place) {
  const auto mismatch = [&](bool element = false) {
    return fail(word(place, Refusal{.kind = Refusal::Kind::wrong_type,
                                    .value = j,
                                    .expected = expected_of<T>(),
                                    .key = {},
                                    .element = element}));
  };
  if constexpr (OwnReader<T>) {
    return Reader<T>::read(j, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return ok();
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type inner{};
    TRY_STATUS(read_at(j, inner, place));
    out = std::move(inner);
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return mismatch();
    out = j.get<bool>();
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch();
    out = j.get_ref<const std::string&>();
    return ok();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(j, out, place);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return mismatch();
    out = j.get<T>();
    return ok();
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return mismatch();
    T values;
    values.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type value{};
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        // An element of the wrong kind is the list's fault, under the list's key.
        if (!element.is_string())
          return fail(word(place, Refusal{.kind = Refusal::Kind::wrong_type,
                                          .value = element,
                                          .expected = expected_of<T>(),
                                          .key = {},
                                          .element = true}));
        value = element.get_ref<const std::string&>();
      } else {
        TRY_STATUS(read_at(element, value, place));
      }
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return ok();
  } else if constexpr (is_variant<T>::value && !variant_tags<T>.empty()) {
    return read_variant(j, out);
  } else if constexpr (DescribedEnum<T> && requires { typename nlohmann::adl_serializer<T>::described; }) {
    return read_enum(j, out, place);
  } else if constexpr (DescribedRecord<T> &&
                       (declared_rules<T> || requires { typename nlohmann::adl_serializer<T>::described; })) {
    return read_record(j, out);
  } else {
    // A type with a conversion of its own: its own texts.
    try {
      out = j.get<T>();
      return ok();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
}

template <class T>
Status read_record(const Json& j, T& out) {
  constexpr RecordRules rules = record_rules<T>;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t count = boost::mp11::mp_size<Members>::value;
  const auto keys = keys_of<T>();
  const Place self{rules.wording, rules.name, {}, keys};
  const auto refusal = [&](Refusal::Kind kind, std::string key, const Json& value) {
    return word(self, Refusal{.kind = kind, .value = value, .expected = expected_of<T>(), .key = std::move(key)});
  };
  const auto may_be_absent = [&](std::string_view member, bool is_opt) {
    if (is_opt || rules.all_omissible) return true;
    for (const auto name : rules.omissible)
      if (name == member) return true;
    return false;
  };
  T value{};
  std::string error;
  const auto read_member = [&](auto d, const Json& member) {
    const Place at{rules.wording, rules.name, keys[index_of<T>(d.name)], keys};
    if (auto read = read_at(member, value.*d.pointer, at); !read) error = std::move(read).error();
  };
  // Each member in declared order: `step(descriptor, index)` until one sets the error.
  const auto each_member = [&](auto step) {
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      if (error.empty()) step(d, index);
      ++index;
    });
  };
  const auto missing = [&](auto d, std::size_t index) {
    using M = std::remove_cvref_t<decltype(value.*d.pointer)>;
    if (!j.contains(keys[index]) && !may_be_absent(d.name, is_optional<M>::value))
      error = refusal(Refusal::Kind::missing_key, keys[index], j);
  };
  const auto unknown = [&] {
    if (!rules.refuse_unknown || !error.empty()) return;
    for (const auto& [key, member] : j.items()) {
      (void)member;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        error = refusal(Refusal::Kind::unknown_key, key, j);
        return;
      }
    }
  };
  const auto read_present = [&](auto d, std::size_t index) {
    if (const auto it = j.find(keys[index]); it != j.end()) read_member(d, *it);
  };
  if (j.is_object()) {
    switch (rules.walk) {
      case Walk::input:
        for (const auto& [key, member] : j.items()) {
          bool known = false;
          each_member([&](auto d, std::size_t index) {
            if (known || keys[index] != key) return;
            known = true;
            read_member(d, member);
          });
          if (error.empty() && !known && rules.refuse_unknown) error = refusal(Refusal::Kind::unknown_key, key, j);
          if (!error.empty()) break;
        }
        each_member(missing);
        break;
      case Walk::declared:
        if (rules.unknown_first) unknown();
        each_member([&](auto d, std::size_t index) {
          missing(d, index);
          if (error.empty()) read_present(d, index);
        });
        unknown();
        break;
      case Walk::keys_first:
        unknown();
        each_member(missing);
        each_member(read_present);
        break;
    }
  } else if (rules.sequence && j.is_array()) {
    if (j.size() < rules.sequence_min || j.size() > count) return fail(refusal(Refusal::Kind::bad_length, {}, j));
    each_member([&](auto d, std::size_t index) {
      if (index < j.size()) read_member(d, j[index]);
    });
  } else {
    return fail(refusal(Refusal::Kind::not_record, {}, j));
  }
  if (!error.empty()) return fail(std::move(error));
  out = std::move(value);
  return ok();
}

template <class V>
Status read_variant(const Json& j, V& out) {
  constexpr RecordRules rules = record_rules<V>;
  const auto tags = variant_tags<V>;
  static const std::vector<std::string> tag_keys(tags.begin(), tags.end());
  const Place self{rules.wording, rules.name, "type", tag_keys};
  const auto refuse = [&](Refusal::Kind kind, const Json& value, Expected expected) {
    return fail(word(self, Refusal{.kind = kind, .value = value, .expected = expected, .key = "type"}));
  };
  const Expected variant{.shape = Expected::Shape::variant, .name = rules.name};
  if (!j.is_object()) return refuse(Refusal::Kind::not_record, j, variant);
  const auto type = j.find("type");
  if (type == j.end()) return refuse(Refusal::Kind::missing_key, j, variant);
  if (!type->is_string()) return refuse(Refusal::Kind::wrong_type, *type, {.shape = Expected::Shape::string});
  const auto& tag = type->get_ref<const std::string&>();
  std::optional<Status> done;
  [&]<std::size_t... N>(std::index_sequence<N...>) {
    (([&] {
       if (done || N >= tags.size() || tags[N] != tag) return;
       std::variant_alternative_t<N, V> alternative{};
       Json rest = j;
       rest.erase("type");
       if (auto read = read_record(rest, alternative); !read) {
         done = std::move(read);
         return;
       }
       out = std::move(alternative);
       done = ok();
     }()),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  if (!done) return refuse(Refusal::Kind::unknown_tag, j, variant);
  return *done;
}

}  // namespace detail

// Reads `value` as a T strictly (see above); the error is the refusal's text.
template <class T>
Status read_into(const Json& value, T& out) {
  return detail::read_at(value, out, detail::Place{});
}

template <class T>
Result<T> read(const Json& value) {
  T out{};
  TRY_STATUS(read_into(value, out));
  return out;
}

// A described record's members, read by its rules: what a Reader<T> of a
// record with further checks calls before checking.
template <class T>
Status read_members(const Json& value, T& out) {
  return detail::read_record(value, out);
}

// The refusal a conversion through the JSON library raises where a caller
// asked that library (value.get<T>()) rather than read<T>: the same text.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A conversion's from_json that reads strictly, for a record whose writer is
// its own: `struct adl_serializer<R> : support::json::ReadStrictly<R> { to_json ... };`.
template <class T>
struct ReadStrictly {
  template <class J>
  static void from_json(const J& j, T& value) {
    Status read;
    if constexpr (std::is_same_v<J, Json>)
      read = read_into(j, value);
    else
      read = read_into(Json(j), value);
    if (!read) throw Refused(read.error());
  }
};

// Decodes a JSON value into T, as read<T> does.
template <class T, class J>
Result<T> decode(const J& value) {
  if constexpr (std::is_same_v<J, Json>)
    return read<T>(value);
  else
    return read<T>(Json(value));
}

// Serialises as JSON text; invalid UTF-8 in strings is an error, not a throw.
template <class J>
Result<std::string> dump(const J& value, int indent = -1) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// JSON text with "<", ">", U+2028 and U+2029 escaped, safe to place inside a
// script that a page evaluates.
std::string script_safe(const Json& value);
std::string script_safe(const OrderedJson& value);

}  // namespace support::json

namespace nlohmann {

template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& value) {
    if (value)
      j = *value;
    else
      j = nullptr;
  }
  template <class J>
  static void from_json(const J& j, std::optional<T>& value) {
    if (j.is_null())
      value.reset();
    else
      value = j.template get<T>();
  }
};

template <class T>
requires support::json::DescribedRecord<T>
struct adl_serializer<T, void> {
  template <class J>
  static void to_json(J& j, const T& value) {
    j = J::object();
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { j[support::json::key_of<T>(d.name)] = value.*d.pointer; });
  }
  template <class J>
  static void from_json(const J& j, T& value) {
    support::json::ReadStrictly<T>::from_json(j, value);
  }
  using described = void;  // support::json::read reads T by its description
};

}  // namespace nlohmann

namespace nlohmann {

template <class E>
requires support::json::DescribedEnum<E>
struct adl_serializer<E, void> {
  template <class J>
  static void to_json(J& j, E value) {
    j = std::string(support::json::enum_name(value));
  }
  template <class J>
  static void from_json(const J& j, E& value) {
    support::json::ReadStrictly<E>::from_json(j, value);
  }
  using described = void;
};

}  // namespace nlohmann
