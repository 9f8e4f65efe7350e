// Queries, records and preferences of the computer history, and the rules that
// decide whether one application may be sampled now.
//
// Pure values and functions, any thread. The readers accept an object or an
// array form, refuse a repeated field and throw nlohmann's own errors, so a
// command's invalid-argument answer carries their text. `normalize` checks
// and cleans preferences before they are saved (at most 128 applications,
// 1 to 90 retention days, never the application itself, "<own>.desktop"
// included); `authorize` is the sampling rule (enabled, consented, the
// application allowed). The texts the page can get are the constants below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace computer_history::policy {

// The user's choices: whether collection is on, which applications may be
// sampled, the consent accepted and how long records stay.
struct ComputerHistoryPreferences {
  bool enabled = false;
  std::vector<std::string> allowed_apps;
  std::uint32_t consent_revision = 0;
  std::uint32_t retention_days = 7;
  bool operator==(const ComputerHistoryPreferences&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryPreferences, (), (enabled, allowed_apps, consent_revision, retention_days))

// One sampled text of one application.
struct ComputerHistoryRecord {
  std::string id;                // a UUID
  std::int64_t captured_at = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::string bundle_id;
  std::string application;  // the application's name
  std::string text;
  bool truncated = false;
  bool operator==(const ComputerHistoryRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryRecord, (), (id, captured_at, bundle_id, application, text, truncated))

// The keyset position after the last record of a page.
struct ComputerHistoryCursor {
  std::int64_t captured_at = 0;
  std::string id;
  bool operator==(const ComputerHistoryCursor&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryCursor, (), (captured_at, id))

// One page of records, newest first, and where the next one starts (none: no
// further page).
struct ComputerHistoryPage {
  std::vector<ComputerHistoryRecord> records;
  std::optional<ComputerHistoryCursor> cursor;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryPage, (), (records, cursor))

inline constexpr std::uint32_t kDefaultPageSize = 50;
inline constexpr std::uint32_t kMaxPageSize = 100;
inline constexpr std::size_t kMaxSearchBytes = 512;
// The largest time a page may send: the largest integer a JavaScript number holds exactly.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
inline constexpr std::string_view kInvalidQuery =
    "The history query is invalid; shorten your search or adjust the dates";

// What a page asks of the history. Every key may be left out.
struct ComputerHistoryQuery {
  std::string search;                            // words to find in the texts, any case
  std::optional<std::string> bundle_id;          // only this application
  std::optional<std::int64_t> since;             // captured at or after (ms)
  std::optional<std::int64_t> until;             // captured at or before (ms)
  std::optional<ComputerHistoryCursor> cursor;   // continue after this position
  std::optional<std::uint32_t> limit;            // page size, 1 to 100; none: 50

  // Nothing, or kInvalidQuery: a search of more than 512 bytes (before
  // trimming) or holding a NUL; a malformed bundle identifier; a limit outside
  // 1 to 100; a cursor whose id is no UUID or whose time lies outside 0 to
  // kMaxSafeInteger; a since or until outside that range, or since after until.
  support::Status validate() const;
  // The page size asked for.
  std::uint32_t page_size() const { return limit.value_or(kDefaultPageSize); }
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryQuery, (), (search, bundle_id, since, until, cursor, limit))

// Whether `id` is a UUID in one of its text forms: 32 hexadecimal digits of
// either case, plain, hyphenated, hyphenated in braces, or as a URN.
bool uuid_text(std::string_view id);

// The one revision of the history consent that lets collection run.
inline constexpr std::uint32_t kConsentRevision = 1;
inline constexpr std::size_t kMaxAllowedApps = 128;
inline constexpr std::uint32_t kMinRetentionDays = 1;
inline constexpr std::uint32_t kMaxRetentionDays = 90;
inline constexpr std::size_t kMaxIdentifier = 200;

inline constexpr std::string_view kOutOfBounds = "Choose at most 128 applications and between 1 and 90 retention days";
inline constexpr std::string_view kInvalidApplications = "Choose valid applications other than Orvella itself";
inline constexpr std::string_view kReviewFirst =
    "Review history collection and choose at least one application before turning it on";
inline constexpr std::string_view kPaused = "Computer history is paused";
inline constexpr std::string_view kNotAllowed = "This application is not allowed for computer history";

// Whether `text` can be a bundle identifier: 1 to 200 bytes, at least one dot,
// dot-separated pieces that are non-empty and hold only ASCII letters, digits,
// "-" and "_".
bool identifier(std::string_view text);

// Whether `bundle_id` names the application itself: its own identifier, or
// its own desktop entry (the identifier followed by ".desktop"), which is how
// the desktop names it.
bool own_application(std::string_view bundle_id, std::string_view own);

// The preferences in their canonical form (the list sorted by bytes without
// repeats), or why they cannot be used: too many applications or a retention
// outside 1 to 90 days; an invalid or own application; collection switched on
// without the consent or without an application.
support::Result<ComputerHistoryPreferences> normalize(ComputerHistoryPreferences preferences, std::string_view own);

// Nothing when a sample of `bundle_id` may be taken now: collection on under
// the consent, and the application a valid identifier, not the own one, and
// listed. Else kPaused or kNotAllowed.
support::Status authorize(const ComputerHistoryPreferences& preferences, std::string_view own,
                          std::string_view bundle_id);

// The JSON forms, read by the rules after the namespace, refused in these words:
// the preferences, an object of exactly the four camelCase keys or an array of
// exactly four values in field order; a cursor, an object of exactly its two
// keys or an array of the two values; a query, an object of at most its six
// keys or an array of at most six values in field order, null standing for an
// absent value except for "search".
std::string record_words(const support::json::Refusal& refusal);

}  // namespace computer_history::policy

template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<computer_history::policy::ComputerHistoryPreferences> = {
        .name = "ComputerHistoryPreferences",
        .refuse_unknown = true,
        .walk = support::json::Walk::input,
        .sequence = true,
        .sequence_min = 4,
        .wording = computer_history::policy::record_words};
template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<computer_history::policy::ComputerHistoryCursor> = {
        .name = "ComputerHistoryCursor",
        .refuse_unknown = true,
        .walk = support::json::Walk::input,
        .sequence = true,
        .sequence_min = 2,
        .wording = computer_history::policy::record_words};
template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<computer_history::policy::ComputerHistoryQuery> = {
        .name = "ComputerHistoryQuery",
        .refuse_unknown = true,
        .walk = support::json::Walk::input,
        .sequence = true,
        .all_omissible = true,
        .wording = computer_history::policy::record_words};
