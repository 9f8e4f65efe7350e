// The dictation engine's own records and checks: its JSON forms of the
// preferences, a saved recording and a take's result (results leave "reason"
// and "recordID" out when absent; the engine's decoders skip keys they do not
// know), `validated` for preferences and `dictationAccount` for an account
// identifier. Every failure is one plain-English message (the engine's
// DictationFailure), carried as the error of a support::Result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/dictation/dictation_records.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace dictation_engine {

using Json = support::json::Json;
using dictation::DictationPreferences;
using dictation::DictationProcessing;
using dictation::DictationShortcut;

inline constexpr std::string_view kShortcutsDiffer = "Hold and toggle shortcuts must be different.";
inline constexpr std::string_view kLanguage = "Choose a supported dictation language.";
inline constexpr std::string_view kDictionary =
    "Use up to 100 different short dictionary phrases, with at most 100 characters each.";
inline constexpr std::string_view kAccount = "A signed-in account is required for desktop dictation.";

// One saved recording, as the store keeps it in "recordings.json".
struct DictationRecord {
  std::string id;
  double created = 0;  // milliseconds since 1970-01-01 UTC
  std::string text;
  double duration = 0;  // seconds
  std::int64_t bytes = 0;
  std::string locale;
  DictationProcessing processing = DictationProcessing::onDevice;
};

// The outcome of a finished take: the service's record (the engine writes it
// without "reason" and "recordID" when absent).
using dictation::DictationResult;

// The defaults: no shortcuts, on device, "en-US", no phrases, nothing kept.
DictationPreferences default_preferences();

Json encode(const DictationPreferences& value);
Json encode(const DictationRecord& value);
Json encode(const DictationResult& value);
// The decoders' errors are the JSON reader's descriptions.
support::Result<DictationPreferences> decode_preferences(const Json& value);
support::Result<DictationRecord> decode_record(const Json& value);
support::Result<std::vector<DictationRecord>> decode_records(const Json& value);

// The same preferences when they obey the rules of shortcuts, locale and
// dictionary (tested in that order), else the first broken rule's message.
support::Result<DictationPreferences> validated(const DictationPreferences& value);

// The identifier unchanged when it is not empty, at most 512 bytes of UTF-8 and
// free of control characters (general categories Cc and Cf), else kAccount.
support::Result<std::string> dictationAccount(std::string_view account);

// Whether `text` is a UUID in its 8-4-4-4-12 hexadecimal form, either case.
bool is_uuid(std::string_view text);

}  // namespace dictation_engine
