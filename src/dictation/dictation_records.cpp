/*
 * Turns dictation records into ordered JSON, reads their enumerations back and words the refusals
 * of the strict record reader. Enumerations go through tables of wire strings in which the
 * position is the enumerator's numeric value, so reading and writing share one source. Records are
 * built key by key, and nested records and enumerations go through their own writers. The
 * functions keep no state and can be called in any order.
 */
#include "src/dictation/dictation_records.hpp"

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

namespace dictation {

namespace {

using Ordered = support::json::OrderedJson;

// An enumeration: one of its strings, or an object of exactly one key that is
// one of them, holding null.
template <class E, std::size_t N>
support::Status read_enum_value(const Json& j, E& value, std::string_view name,
                                const std::array<std::string_view, N>& wires) {
  // Points into the JSON value rather than copying; it stays null when the value has neither
  // accepted form.
  const std::string* text = nullptr;
  if (j.is_string()) {
    text = &j.get_ref<const std::string&>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    // {"idle": null} reads like "idle", while {"idle": 1} or an object of two keys is refused.
    text = &j.begin().key();
  }
  if (text)
    for (std::size_t i = 0; i < N; ++i)
      if (*text == wires[i]) {
        // The table position becomes the enumerator: "finishing" is at index 2, which is
        // DictationPhase::finishing. On a refusal the caller's value stays untouched.
        value = static_cast<E>(i);
        return support::ok();
      }
  // The offending JSON is quoted as it came: the string "paused" for a phase gives: invalid value:
  // "paused", expected enum DictationPhase.
  return support::fail(support::json::fault_text(
      support::json::Fault::other_error, "invalid value: " + j.dump() + ", expected enum " + std::string(name)));
}

// These tables must follow the order of the enumerators in the header. A swapped pair would still
// compile, but would change the meaning of what is read and written.
constexpr std::array<std::string_view, 4> kShortcutWires = {"none", "controlOptionSpace", "commandShiftD",
                                                            "optionSpace"};
constexpr std::array<std::string_view, 2> kProcessingWires = {"onDevice", "macosService"};
constexpr std::array<std::string_view, 1> kMimeWires = {"audio/wav"};
constexpr std::array<std::string_view, 3> kPhaseWires = {"idle", "listening", "finishing"};

// An absent value becomes null, so its key stays in the output. Both arms are spelled as Ordered
// to give the conditional a single type.
template <class T>
Ordered optional_dictation_text(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

}  // namespace

// Words a refusal in two stages: faults of the record as a whole are answered in the first switch,
// and what remains concerns one value, worded by the shape that was expected there.
std::string record_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  using Shape = support::json::Expected::Shape;
  const std::string in = " in struct " + std::string(r.record);
  switch (r.kind) {
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown field `" + r.key + "`" + in);
    case Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`" + in);
    case Kind::bad_length:
      // Concerns the array form: five values for the preferences give "invalid length 5, expected
      // 6 in struct DictationPreferences".
      return fault_text(Fault::other_error, "invalid length " + std::to_string(r.value.size()) + ", expected " +
                                                std::to_string(r.keys.size()) + in);
    case Kind::not_record:
      return fault_text(Fault::other_error, "invalid type: " + std::string(r.value.type_name()) + ", expected struct " +
                                                std::string(r.record));
    // The other kinds fall through to the wording by expected shape below.
    default:
      break;
  }
  // Names the JSON type, not the value: a string in place of a flag gives "invalid type: string,
  // expected a boolean".
  const std::string is = "invalid type: " + std::string(r.value.type_name()) + ", expected ";
  switch (r.expected.shape) {
    case Shape::integer:
      // Quotes the value instead of its type, since a number can have the right type and still not
      // fit: -1 gives "invalid value: -1, expected an unsigned 32-bit integer".
      return fault_text(Fault::other_error,
                        "invalid value: " + r.value.dump() + ", expected an unsigned 32-bit integer");
    case Shape::boolean:
      return fault_text(Fault::other_error, is + "a boolean");
    case Shape::number:
      return fault_text(Fault::other_error, is + "a number");
    case Shape::list:
      // Here the list itself was accepted and one of its elements was not; the text gives neither
      // its position nor its value.
      if (r.element) return fault_text(Fault::other_error, "invalid type in list: expected a string");
      return fault_text(Fault::other_error, is + "a list of strings");
    // Whatever has no case above is worded as an expected string.
    default:
      return fault_text(Fault::other_error, is + "a string");
  }
}

// The overloads differ only in the table and in the name shown in the refusal.
support::Status read_wire(const Json& j, DictationShortcut& value) {
  return read_enum_value(j, value, "DictationShortcut", kShortcutWires);
}
support::Status read_wire(const Json& j, DictationProcessing& value) {
  return read_enum_value(j, value, "DictationProcessing", kProcessingWires);
}
support::Status read_wire(const Json& j, DictationMime& value) {
  return read_enum_value(j, value, "DictationMime", kMimeWires);
}
support::Status read_wire(const Json& j, DictationPhase& value) {
  return read_enum_value(j, value, "DictationPhase", kPhaseWires);
}

// The enumerator indexes its table without a check, so a new enumerator needs its wire string at
// the same position before it is written.
Ordered write(DictationShortcut value) { return std::string(kShortcutWires[static_cast<std::size_t>(value)]); }
Ordered write(DictationProcessing value) { return std::string(kProcessingWires[static_cast<std::size_t>(value)]); }
Ordered write(DictationMime value) { return std::string(kMimeWires[static_cast<std::size_t>(value)]); }
Ordered write(DictationPhase value) { return std::string(kPhaseWires[static_cast<std::size_t>(value)]); }

// OrderedJson keeps insertion order, so the order of these assignments is the order on the wire.
// Some keys differ from their members, such as saveRecent for save_recent.
Ordered write(const DictationPreferences& value) {
  Ordered out = Ordered::object();
  out["hold"] = write(value.hold);
  out["toggle"] = write(value.toggle);
  out["processing"] = write(value.processing);
  out["locale"] = value.locale;
  out["dictionary"] = value.dictionary;
  out["saveRecent"] = value.save_recent;
  return out;
}

Ordered write(const DictationResult& value) {
  Ordered out = Ordered::object();
  out["token"] = value.token;
  out["text"] = value.text;
  out["inserted"] = value.inserted;
  out["reason"] = optional_dictation_text(value.reason);
  out["recordID"] = optional_dictation_text(value.recordID);
  return out;
}

Ordered write(const DictationRecord& value) {
  Ordered out = Ordered::object();
  out["id"] = value.id;
  // Both created and duration are doubles, so whole values keep a decimal part when dumped: a
  // duration of 3 appears as 3.0.
  out["created"] = value.created;
  out["text"] = value.text;
  out["duration"] = value.duration;
  out["bytes"] = value.bytes;
  out["locale"] = value.locale;
  out["processing"] = write(value.processing);
  return out;
}

Ordered write(const DictationAudio& value) {
  Ordered out = Ordered::object();
  out["mime"] = write(value.mime);
  // The text goes out as it is; no encoding to Base64 happens here.
  out["data"] = value.data;
  return out;
}

Ordered write(const DictationPermissions& value) {
  Ordered out = Ordered::object();
  out["microphone"] = value.microphone;
  out["speech"] = value.speech;
  out["accessibility"] = value.accessibility;
  return out;
}

Ordered write(const DictationLocale& value) {
  Ordered out = Ordered::object();
  out["identifier"] = value.identifier;
  out["available"] = value.available;
  out["onDevice"] = value.on_device;
  return out;
}

Ordered write(const DictationRegistered& value) {
  Ordered out = Ordered::object();
  out["hold"] = value.hold;
  out["toggle"] = value.toggle;
  return out;
}

Ordered write(const DictationStatus& value) {
  Ordered out = Ordered::object();
  out["supported"] = value.supported;
  out["account"] = optional_dictation_text(value.account);
  out["generation"] = value.generation;
  out["revision"] = value.revision;
  out["preferences"] = write(value.preferences);
  out["permissions"] = write(value.permissions);
  out["locale"] = write(value.locale);
  out["locales"] = value.locales;
  out["registered"] = write(value.registered);
  out["phase"] = write(value.phase);
  out["token"] = optional_dictation_text(value.token);
  out["text"] = value.text;
  // A nested record needs its own writer, so the helper for optional texts does not serve here;
  // without a result the key holds null.
  out["result"] = value.result ? write(*value.result) : Ordered(nullptr);
  out["error"] = optional_dictation_text(value.error);
  return out;
}

// The conversion to the generic type sorts the keys: "dictionary" comes first here, where the
// ordered writer begins with "hold".
Json to_value(const DictationPreferences& value) { return Json(write(value)); }

}  // namespace dictation
