/*
 * Words the refusals for two JSON records and reads a permission kind by hand. When a record does
 * not fit its rules in the header, snapshot_input_words or application_words receives the Refusal;
 * both hand it to computer_record_words and differ only in the array length they quote. The
 * permission kind has its own Reader because it comes in two shapes, a plain name or a one-member
 * object, and both resolve the name through the same lambda.
 */
#include "src/computer/computer.hpp"

#include <string_view>

namespace computer {

namespace {

using support::json::Fault;
using support::json::fault_text;
using support::json::Json;
using support::json::Refusal;

// "a string for \"bundleId\"": what a member's value had to be.
std::string computer_member_expected(const Refusal& r) {
  using Shape = support::json::Expected::Shape;
  // Two nouns are enough because the members of both records are strings or booleans; a numeric
  // member would be reported as a string.
  const auto noun = r.expected.shape == Shape::boolean ? "a boolean" : "a string";
  return std::string(noun) + " for \"" + r.key + "\"";
}

// The words of the records' refusals; `lengths` is the array form's "1 to 3
// values" or "5 values".
std::string computer_record_words(const Refusal& r, std::string_view lengths) {
  switch (r.kind) {
    case Refusal::Kind::unknown_key:
      return fault_text(Fault::other_error,
                        "unknown field `" + r.key + "`, expected one of " + support::json::quoted_keys(r.keys));
    case Refusal::Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`");
    case Refusal::Kind::bad_length:
      return fault_text(Fault::other_error,
                        "invalid length " + std::to_string(r.value.size()) + ", expected " + std::string(lengths));
    case Refusal::Kind::not_record:
      return fault_text(Fault::type_error, "invalid type: " + std::string(r.value.type_name()) + ", expected struct " +
                                               std::string(r.record));
    // The remaining kinds are worded as a member of the wrong type, so a number in "activate"
    // gives: invalid type: number, expected a boolean for "activate".
    default:
      return fault_text(Fault::type_error, "invalid type: " + std::string(r.value.type_name()) + ", expected " +
                                               computer_member_expected(r));
  }
}

}  // namespace

std::string snapshot_input_words(const Refusal& refusal) { return computer_record_words(refusal, "1 to 3 values"); }
std::string application_words(const Refusal& refusal) { return computer_record_words(refusal, "5 values"); }

}  // namespace computer

support::Status support::json::Reader<computer::ComputerPermissionKind>::read(const Json& j,
                                                                              computer::ComputerPermissionKind& value) {
  using computer::ComputerPermissionKind;
  const auto wrong_type = [&](const Json& at, std::string_view expected) {
    return fail(fault_text(Fault::type_error,
                           "invalid type: " + std::string(at.type_name()) + ", expected " + std::string(expected)));
  };
  // An unknown name is an other_error, whereas a value of the wrong JSON type is a type_error.
  const auto named = [&](const std::string& name) -> Result<ComputerPermissionKind> {
    const auto found = enum_from_name<ComputerPermissionKind>(name);
    if (!found)
      return fail(fault_text(Fault::other_error,
                             "unknown variant `" + name + "`, expected `accessibility` or `screenRecording`"));
    return *found;
  };
  if (j.is_string()) {
    value = TRY(named(j.get<std::string>()));
    return ok();
  }
  if (j.is_object()) {
    // The size is checked before begin() is used, since an empty object has no first member to
    // look at.
    if (j.size() != 1)
      return fail(
          fault_text(Fault::other_error, "expected an object with one member, found " + std::to_string(j.size())));
    const auto first = j.begin();
    const std::string key = first.key();
    // The name is judged before its value, so an unknown name holding a number is reported as an
    // unknown variant. The output is assigned only after both checks pass.
    const auto kind = TRY(named(key));
    if (!first.value().is_null()) return wrong_type(first.value(), "null for the unit variant `" + key + "`");
    value = kind;
    return ok();
  }
  return wrong_type(j, "enum ComputerPermissionKind");
}
