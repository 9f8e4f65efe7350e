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

#include <cstddef>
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

// Decodes a JSON value into T; the error text is nlohmann's description.
template <class T, class J>
Result<T> decode(const J& value) {
  try {
    return value.template get<T>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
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
    if (!j.is_object())
      throw detail::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      using Member = std::remove_cvref_t<decltype(value.*d.pointer)>;
      const auto key = support::json::key_of<T>(d.name);
      const auto it = j.find(key);
      if (it == j.end()) {
        if constexpr (requires {
                        typename Member::value_type;
                        Member{}.reset();
                      }) {
          (value.*d.pointer).reset();
          return;
        } else {
          throw detail::out_of_range::create(403, "key '" + key + "' not found", &j);
        }
      }
      value.*d.pointer = it->template get<Member>();
    });
  }
};

template <class E>
requires support::json::DescribedEnum<E>
struct adl_serializer<E, void> {
  template <class J>
  static void to_json(J& j, E value) {
    j = std::string(support::json::enum_name(value));
  }
  template <class J>
  static void from_json(const J& j, E& value) {
    if (!j.is_string())
      throw detail::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
    const auto found = support::json::enum_from_name<E>(j.template get_ref<const std::string&>());
    if (!found) throw detail::other_error::create(501, "unknown variant \"" + j.template get<std::string>() + "\"", &j);
    value = *found;
  }
};

}  // namespace nlohmann
