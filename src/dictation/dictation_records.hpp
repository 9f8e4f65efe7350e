// The dictation records that the page, the service and the engine pass to each
// other, as the service reads and writes them: strictly as to form (every key
// that is not optional present, no defaults, enumerations as their strings or
// as an object of one key whose value is null, each record also as an array of
// its values in key order) and not at all as to content, which is the engine's.
// Writers emit compact JSON in each record's fixed key order, optional members
// as null; members that a record does not hold are not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "support/json.hpp"
#include "support/result.hpp"

namespace dictation {

using Json = support::json::Json;

// A global key combination that can start a take.
enum class DictationShortcut { none, controlOptionSpace, commandShiftD, optionSpace };
BOOST_DESCRIBE_ENUM(DictationShortcut, none, controlOptionSpace, commandShiftD, optionSpace)

// Where speech is recognised.
enum class DictationProcessing { onDevice, macosService };
BOOST_DESCRIBE_ENUM(DictationProcessing, onDevice, macosService)

// The media type of a recording's audio: "audio/wav" (its shape for the
// metadata is written by hand, the wire string being no identifier).
enum class DictationMime { wav };

// The state of the current take.
enum class DictationPhase { idle, listening, finishing };
BOOST_DESCRIBE_ENUM(DictationPhase, idle, listening, finishing)

// One account's dictation settings: exactly six keys, all required.
struct DictationPreferences {
  DictationShortcut hold = DictationShortcut::none;
  DictationShortcut toggle = DictationShortcut::none;
  DictationProcessing processing = DictationProcessing::onDevice;
  std::string locale;
  std::vector<std::string> dictionary;
  bool save_recent = false;
};
BOOST_DESCRIBE_STRUCT(DictationPreferences, (), (hold, toggle, processing, locale, dictionary, save_recent))

// The outcome of the most recent finished take.
struct DictationResult {
  std::string token;
  std::string text;
  bool inserted = false;
  std::optional<std::string> reason;
  std::optional<std::string> recordID;
};
BOOST_DESCRIBE_STRUCT(DictationResult, (), (token, text, inserted, reason, recordID))

// One saved recording.
struct DictationRecord {
  std::string id;
  double created = 0;   // milliseconds since 1970-01-01 UTC
  std::string text;
  double duration = 0;  // seconds
  std::uint32_t bytes = 0;
  std::string locale;
  DictationProcessing processing = DictationProcessing::onDevice;
};
BOOST_DESCRIBE_STRUCT(DictationRecord, (), (id, created, text, duration, bytes, locale, processing))

// The audio of one recording: the WAV file in standard Base64, unchecked.
struct DictationAudio {
  DictationMime mime = DictationMime::wav;
  std::string data;
};
BOOST_DESCRIBE_STRUCT(DictationAudio, (), (mime, data))

struct DictationPermissions {
  std::string microphone;  // kept as the engine wrote it
  std::string speech;
  bool accessibility = false;
};
BOOST_DESCRIBE_STRUCT(DictationPermissions, (), (microphone, speech, accessibility))

struct DictationLocale {
  std::string identifier;
  bool available = false;
  bool on_device = false;
};
BOOST_DESCRIBE_STRUCT(DictationLocale, (), (identifier, available, on_device))

struct DictationRegistered {
  bool hold = false;
  bool toggle = false;
};
BOOST_DESCRIBE_STRUCT(DictationRegistered, (), (hold, toggle))

// The engine's picture of dictation; the service only reads and writes it.
struct DictationStatus {
  bool supported = false;
  std::optional<std::string> account;
  std::uint32_t generation = 0;
  std::string revision;
  DictationPreferences preferences;
  DictationPermissions permissions;
  DictationLocale locale;
  std::vector<std::string> locales;
  DictationRegistered registered;
  DictationPhase phase = DictationPhase::idle;
  std::optional<std::string> token;
  std::string text;
  std::optional<DictationResult> result;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(DictationStatus, (), (supported, account, generation, revision, preferences, permissions, locale,
                                            locales, registered, phase, token, text, result, error))

// The records are read by the rules after the namespace, refused in these
// words (naming "struct DictationPreferences" and so on); the enumerations by
// their wire strings.
std::string record_words(const support::json::Refusal& refusal);
support::Status read_wire(const Json& j, DictationShortcut& value);
support::Status read_wire(const Json& j, DictationProcessing& value);
support::Status read_wire(const Json& j, DictationMime& value);
support::Status read_wire(const Json& j, DictationPhase& value);

// The writers, in each record's key order.
support::json::OrderedJson write(DictationShortcut value);
support::json::OrderedJson write(DictationProcessing value);
support::json::OrderedJson write(DictationMime value);
support::json::OrderedJson write(DictationPhase value);
support::json::OrderedJson write(const DictationPreferences& value);
support::json::OrderedJson write(const DictationResult& value);
support::json::OrderedJson write(const DictationRecord& value);
support::json::OrderedJson write(const DictationAudio& value);
support::json::OrderedJson write(const DictationPermissions& value);
support::json::OrderedJson write(const DictationLocale& value);
support::json::OrderedJson write(const DictationRegistered& value);
support::json::OrderedJson write(const DictationStatus& value);

// The preferences as a generic JSON value (keys in byte order), as an "update"
// request carries them.
Json to_value(const DictationPreferences& value);

}  // namespace dictation

// Every record in its object form or as an array of all its values; only the
// preferences refuse other keys, before any value is read.
template <>
inline constexpr support::json::RecordRules support::json::record_rules<dictation::DictationPreferences> = {
    .name = "DictationPreferences",
    .refuse_unknown = true,
    .sequence = true,
    .sequence_min = 6,
    .unknown_first = true,
    .wording = dictation::record_words};
#define ORVELLA_DICTATION_RULES(T, count)                                                   \
  template <>                                                                               \
  inline constexpr support::json::RecordRules support::json::record_rules<dictation::T> = { \
      .name = #T, .sequence = true, .sequence_min = count, .wording = dictation::record_words};
ORVELLA_DICTATION_RULES(DictationResult, 5)
ORVELLA_DICTATION_RULES(DictationRecord, 7)
ORVELLA_DICTATION_RULES(DictationAudio, 2)
ORVELLA_DICTATION_RULES(DictationPermissions, 3)
ORVELLA_DICTATION_RULES(DictationLocale, 3)
ORVELLA_DICTATION_RULES(DictationRegistered, 2)
ORVELLA_DICTATION_RULES(DictationStatus, 14)
#undef ORVELLA_DICTATION_RULES

#define ORVELLA_DICTATION_WIRE(T)                                                                     \
  template <>                                                                                         \
  struct support::json::Reader<dictation::T> {                                                        \
    static Status read(const Json& j, dictation::T& value) { return dictation::read_wire(j, value); } \
  };
ORVELLA_DICTATION_WIRE(DictationShortcut)
ORVELLA_DICTATION_WIRE(DictationProcessing)
ORVELLA_DICTATION_WIRE(DictationMime)
ORVELLA_DICTATION_WIRE(DictationPhase)
#undef ORVELLA_DICTATION_WIRE

namespace nlohmann {

// The records travel through their ordered writers and the strict reader.
#define ORVELLA_DICTATION_SERIALIZER(T)                                             \
  template <>                                                                       \
  struct adl_serializer<dictation::T> : support::json::ReadStrictly<dictation::T> { \
    template <class J>                                                              \
    static void to_json(J& j, const dictation::T& value) {                          \
      j = J(dictation::write(value));                                               \
    }                                                                               \
  };
ORVELLA_DICTATION_SERIALIZER(DictationShortcut)
ORVELLA_DICTATION_SERIALIZER(DictationProcessing)
ORVELLA_DICTATION_SERIALIZER(DictationMime)
ORVELLA_DICTATION_SERIALIZER(DictationPhase)
ORVELLA_DICTATION_SERIALIZER(DictationPreferences)
ORVELLA_DICTATION_SERIALIZER(DictationResult)
ORVELLA_DICTATION_SERIALIZER(DictationRecord)
ORVELLA_DICTATION_SERIALIZER(DictationAudio)
ORVELLA_DICTATION_SERIALIZER(DictationPermissions)
ORVELLA_DICTATION_SERIALIZER(DictationLocale)
ORVELLA_DICTATION_SERIALIZER(DictationRegistered)
ORVELLA_DICTATION_SERIALIZER(DictationStatus)
#undef ORVELLA_DICTATION_SERIALIZER

}  // namespace nlohmann
