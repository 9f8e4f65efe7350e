/*
 * Reads single values of the page's JSON into C++ values, or fails with a text saying what was
 * found and what was expected. The readers get the text for a wrong type from invalid_type, which
 * in turn uses unexpected to describe the value, so the wording stays the same across records.
 */
#include "src/edu/records.hpp"

namespace edu::session::page_json {

std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    // Objects end up here. As with arrays, only their kind is named, not their content.
    default:
      return "map";
  }
}

// The number 5 where a string belongs gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

support::Result<std::string> text(const Json& value) {
  if (!value.is_string()) return support::fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

support::Result<support::Secret> secret(const Json& value) {
  // The value itself is never quoted back: it may be a password.
  if (!value.is_string()) return support::fail(invalid_type(value, "a string"));
  return support::Secret(value.get_ref<const std::string&>());
}

support::Result<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return support::fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Only null gives an empty result; an empty string counts as a present text.
support::Result<std::optional<std::string>> optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(value)));
}

namespace {
support::Result<EduProvider> provider_named(const std::string& name) {
  if (auto found = support::json::enum_from_name<EduProvider>(name)) return *found;
  return support::fail("unknown variant `" + name + "`, expected `google` or `github`");
}
}  // namespace

support::Result<EduProvider> provider(const Json& value) {
  if (value.is_string()) return provider_named(value.get<std::string>());
  if (value.is_object()) {
    // The map form names the provider by its only key, with null as the value: {"google": null}
    // reads like "google". An empty map is refused here too, and {"google": 1} fails below because
    // its value is not null.
    if (value.size() != 1) return support::fail("invalid value: map, expected map with a single key");
    const auto entry = value.begin();
    auto named = TRY(provider_named(entry.key()));
    if (!entry.value().is_null()) return support::fail(invalid_type(entry.value(), "unit variant"));
    return named;
  }
  return support::fail(invalid_type(value, "string or map"));
}

}  // namespace edu::session::page_json
