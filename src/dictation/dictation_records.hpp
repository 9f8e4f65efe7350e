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

// The strict readers; each throws the JSON library's error (naming "struct
// DictationPreferences" and so on) for a value of the wrong form.
void read(const Json& j, DictationShortcut& value);
void read(const Json& j, DictationProcessing& value);
void read(const Json& j, DictationMime& value);
void read(const Json& j, DictationPhase& value);
void read(const Json& j, DictationPreferences& value);
void read(const Json& j, DictationResult& value);
void read(const Json& j, DictationRecord& value);
void read(const Json& j, DictationAudio& value);
void read(const Json& j, DictationPermissions& value);
void read(const Json& j, DictationLocale& value);
void read(const Json& j, DictationRegistered& value);
void read(const Json& j, DictationStatus& value);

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

namespace nlohmann {

// The records travel through their strict readers and ordered writers.
#define ORVELLA_DICTATION_SERIALIZER(T)                                     \
  template <>                                                               \
  struct adl_serializer<dictation::T> {                                     \
    template <class J>                                                      \
    static void to_json(J& j, const dictation::T& value) {                  \
      j = J(dictation::write(value));                                       \
    }                                                                       \
    template <class J>                                                      \
    static void from_json(const J& j, dictation::T& value) {                \
      if constexpr (std::is_same_v<J, support::json::Json>)                 \
        dictation::read(j, value);                                          \
      else                                                                  \
        dictation::read(support::json::Json(j), value);                     \
    }                                                                       \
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
