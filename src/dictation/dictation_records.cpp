#include "src/dictation/dictation_records.hpp"

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

namespace dictation {

namespace {

using Ordered = support::json::OrderedJson;

[[noreturn]] void refuse_dictation_record(const Json& j, std::string_view record, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message + " in struct " + std::string(record), &j);
}

[[noreturn]] void refuse_value(const Json& j, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message, &j);
}

// An enumeration: one of its strings, or an object of exactly one key that is
// one of them, holding null.
template <class E, std::size_t N>
E read_enum_value(const Json& j, std::string_view name, const std::array<std::string_view, N>& wires) {
  const std::string* text = nullptr;
  if (j.is_string()) {
    text = &j.get_ref<const std::string&>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    text = &j.begin().key();
  }
  if (text)
    for (std::size_t i = 0; i < N; ++i)
      if (*text == wires[i]) return static_cast<E>(i);
  refuse_value(j, "invalid value: " + j.dump() + ", expected enum " + std::string(name));
}

constexpr std::array<std::string_view, 4> kShortcutWires = {"none", "controlOptionSpace", "commandShiftD",
                                                            "optionSpace"};
constexpr std::array<std::string_view, 2> kProcessingWires = {"onDevice", "macosService"};
constexpr std::array<std::string_view, 1> kMimeWires = {"audio/wav"};
constexpr std::array<std::string_view, 3> kPhaseWires = {"idle", "listening", "finishing"};

// One key of a record: how its value is read, and whether it may be absent
// (or null) in the object form.
struct RecordField {
  std::string_view key;
  std::function<void(const Json&)> read;
  bool optional = false;
};

// Reads a record from its object form or its array form. `closed`: a key the
// record does not define fails the read (else it is skipped). A missing key is
// reported in key order.
void read_fields(const Json& j, std::string_view record, std::span<const RecordField> fields, bool closed) {
  if (j.is_object()) {
    if (closed)
      for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (const auto& field : fields) known = known || field.key == key;
        if (!known) refuse_dictation_record(j, record, "unknown field `" + key + "`");
      }
    for (const auto& field : fields) {
      const auto it = j.find(std::string(field.key));
      if (it == j.end()) {
        if (field.optional) continue;
        refuse_dictation_record(j, record, "missing field `" + std::string(field.key) + "`");
      }
      if (field.optional && it->is_null()) continue;
      field.read(*it);
    }
  } else if (j.is_array()) {
    if (j.size() != fields.size())
      refuse_dictation_record(j, record,
                    "invalid length " + std::to_string(j.size()) + ", expected " + std::to_string(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].optional && j[i].is_null()) continue;
      fields[i].read(j[i]);
    }
  } else {
    refuse_value(j, "invalid type: " + std::string(j.type_name()) + ", expected struct " + std::string(record));
  }
}

std::function<void(const Json&)> text_into(std::string& out) {
  return [&out](const Json& v) {
    if (!v.is_string()) refuse_value(v, "invalid type: " + std::string(v.type_name()) + ", expected a string");
    out = v.get<std::string>();
  };
}

std::function<void(const Json&)> optional_text_into(std::optional<std::string>& out) {
  return [&out](const Json& v) {
    if (!v.is_string()) refuse_value(v, "invalid type: " + std::string(v.type_name()) + ", expected a string");
    out = v.get<std::string>();
  };
}

std::function<void(const Json&)> bool_into(bool& out) {
  return [&out](const Json& v) {
    if (!v.is_boolean()) refuse_value(v, "invalid type: " + std::string(v.type_name()) + ", expected a boolean");
    out = v.get<bool>();
  };
}

std::function<void(const Json&)> number_into(double& out) {
  return [&out](const Json& v) {
    if (!v.is_number()) refuse_value(v, "invalid type: " + std::string(v.type_name()) + ", expected a number");
    out = v.get<double>();
  };
}

std::function<void(const Json&)> u32_into(std::uint32_t& out) {
  return [&out](const Json& v) {
    const bool fits = (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
                      (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
                       v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
    if (!fits) refuse_value(v, "invalid value: " + v.dump() + ", expected an unsigned 32-bit integer");
    out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  };
}

std::function<void(const Json&)> texts_into(std::vector<std::string>& out) {
  return [&out](const Json& v) {
    if (!v.is_array()) refuse_value(v, "invalid type: " + std::string(v.type_name()) + ", expected a list of strings");
    out.clear();
    for (const auto& element : v) {
      if (!element.is_string()) refuse_value(v, "invalid type in list: expected a string");
      out.push_back(element.get<std::string>());
    }
  };
}

template <class T>
std::function<void(const Json&)> record_into(T& out) {
  return [&out](const Json& v) { read(v, out); };
}

template <class T>
std::function<void(const Json&)> optional_record_into(std::optional<T>& out) {
  return [&out](const Json& v) {
    T value;
    read(v, value);
    out = std::move(value);
  };
}

template <class T>
Ordered optional_dictation_text(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

}  // namespace

void read(const Json& j, DictationShortcut& value) {
  value = read_enum_value<DictationShortcut>(j, "DictationShortcut", kShortcutWires);
}
void read(const Json& j, DictationProcessing& value) {
  value = read_enum_value<DictationProcessing>(j, "DictationProcessing", kProcessingWires);
}
void read(const Json& j, DictationMime& value) {
  value = read_enum_value<DictationMime>(j, "DictationMime", kMimeWires);
}
void read(const Json& j, DictationPhase& value) {
  value = read_enum_value<DictationPhase>(j, "DictationPhase", kPhaseWires);
}

void read(const Json& j, DictationPreferences& value) {
  DictationPreferences out;
  const RecordField fields[] = {
      {"hold", record_into(out.hold)},
      {"toggle", record_into(out.toggle)},
      {"processing", record_into(out.processing)},
      {"locale", text_into(out.locale)},
      {"dictionary", texts_into(out.dictionary)},
      {"saveRecent", bool_into(out.save_recent)},
  };
  read_fields(j, "DictationPreferences", fields, true);
  value = std::move(out);
}

void read(const Json& j, DictationResult& value) {
  DictationResult out;
  const RecordField fields[] = {
      {"token", text_into(out.token)},
      {"text", text_into(out.text)},
      {"inserted", bool_into(out.inserted)},
      {"reason", optional_text_into(out.reason), true},
      {"recordID", optional_text_into(out.recordID), true},
  };
  read_fields(j, "DictationResult", fields, false);
  value = std::move(out);
}

void read(const Json& j, DictationRecord& value) {
  DictationRecord out;
  const RecordField fields[] = {
      {"id", text_into(out.id)},
      {"created", number_into(out.created)},
      {"text", text_into(out.text)},
      {"duration", number_into(out.duration)},
      {"bytes", u32_into(out.bytes)},
      {"locale", text_into(out.locale)},
      {"processing", record_into(out.processing)},
  };
  read_fields(j, "DictationRecord", fields, false);
  value = std::move(out);
}

void read(const Json& j, DictationAudio& value) {
  DictationAudio out;
  const RecordField fields[] = {
      {"mime", record_into(out.mime)},
      {"data", text_into(out.data)},
  };
  read_fields(j, "DictationAudio", fields, false);
  value = std::move(out);
}

void read(const Json& j, DictationPermissions& value) {
  DictationPermissions out;
  const RecordField fields[] = {
      {"microphone", text_into(out.microphone)},
      {"speech", text_into(out.speech)},
      {"accessibility", bool_into(out.accessibility)},
  };
  read_fields(j, "DictationPermissions", fields, false);
  value = std::move(out);
}

void read(const Json& j, DictationLocale& value) {
  DictationLocale out;
  const RecordField fields[] = {
      {"identifier", text_into(out.identifier)},
      {"available", bool_into(out.available)},
      {"onDevice", bool_into(out.on_device)},
  };
  read_fields(j, "DictationLocale", fields, false);
  value = std::move(out);
}

void read(const Json& j, DictationRegistered& value) {
  DictationRegistered out;
  const RecordField fields[] = {
      {"hold", bool_into(out.hold)},
      {"toggle", bool_into(out.toggle)},
  };
  read_fields(j, "DictationRegistered", fields, false);
  value = std::move(out);
}

void read(const Json& j, DictationStatus& value) {
  DictationStatus out;
  const RecordField fields[] = {
      {"supported", bool_into(out.supported)},
      {"account", optional_text_into(out.account), true},
      {"generation", u32_into(out.generation)},
      {"revision", text_into(out.revision)},
      {"preferences", record_into(out.preferences)},
      {"permissions", record_into(out.permissions)},
      {"locale", record_into(out.locale)},
      {"locales", texts_into(out.locales)},
      {"registered", record_into(out.registered)},
      {"phase", record_into(out.phase)},
      {"token", optional_text_into(out.token), true},
      {"text", text_into(out.text)},
      {"result", optional_record_into(out.result), true},
      {"error", optional_text_into(out.error), true},
  };
  read_fields(j, "DictationStatus", fields, false);
  value = std::move(out);
}

Ordered write(DictationShortcut value) { return std::string(kShortcutWires[static_cast<std::size_t>(value)]); }
Ordered write(DictationProcessing value) { return std::string(kProcessingWires[static_cast<std::size_t>(value)]); }
Ordered write(DictationMime value) { return std::string(kMimeWires[static_cast<std::size_t>(value)]); }
Ordered write(DictationPhase value) { return std::string(kPhaseWires[static_cast<std::size_t>(value)]); }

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
  out["result"] = value.result ? write(*value.result) : Ordered(nullptr);
  out["error"] = optional_dictation_text(value.error);
  return out;
}

Json to_value(const DictationPreferences& value) { return Json(write(value)); }

}  // namespace dictation
