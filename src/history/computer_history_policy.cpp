#include "src/history/computer_history_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace computer_history::policy {

namespace {

using support::json::Json;

bool history_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

[[noreturn]] void refuse_history_record(const Json& j, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message, &j);
}

// The keys of one record in field order, its name for the invalid-type
// message, and whether every key must be given.
struct HistoryRecordForm {
  const std::string_view* keys;
  std::size_t count;
  std::string_view name;
  bool all_required;
};

std::string history_expected_keys(const HistoryRecordForm& form) {
  std::string out;
  for (std::size_t i = 0; i < form.count; ++i) {
    if (i > 0) out += i + 1 == form.count ? " or " : ", ";
    out += "`" + std::string(form.keys[i]) + "`";
  }
  return out;
}

// Reads an object (known keys, each once) or an array (in field order; all of
// them when every key is required, else at most all of them) through
// `field(index, value)`.
template <class Field>
void read_history_record(const Json& j, const HistoryRecordForm& form, Field&& field) {
  if (j.is_object()) {
    std::vector<bool> seen(form.count, false);
    for (const auto& [key, member] : j.items()) {
      const auto* found = std::find(form.keys, form.keys + form.count, key);
      if (found == form.keys + form.count)
        refuse_history_record(j, "unknown field `" + key + "`, expected one of " + history_expected_keys(form));
      const auto index = static_cast<std::size_t>(found - form.keys);
      if (seen[index]) refuse_history_record(j, "duplicate field `" + key + "`");
      seen[index] = true;
      field(index, member);
    }
    if (form.all_required)
      for (std::size_t i = 0; i < form.count; ++i)
        if (!seen[i]) refuse_history_record(j, "missing field `" + std::string(form.keys[i]) + "`");
  } else if (j.is_array()) {
    if (form.all_required ? j.size() != form.count : j.size() > form.count)
      refuse_history_record(j, "invalid length " + std::to_string(j.size()) + ", expected struct " +
                                   std::string(form.name) + " with " + std::to_string(form.count) + " elements");
    for (std::size_t i = 0; i < j.size(); ++i) field(i, j[i]);
  } else {
    throw nlohmann::detail::type_error::create(
        302, "invalid type: " + std::string(j.type_name()) + ", expected struct " + std::string(form.name), &j);
  }
}

std::uint32_t history_unsigned32(const Json& j, std::string_view key) {
  const bool in_range = j.is_number_unsigned() ? j.get<std::uint64_t>() <= 0xFFFFFFFFULL
                                               : j.is_number_integer() && j.get<std::int64_t>() >= 0 &&
                                                     j.get<std::int64_t>() <= 0xFFFFFFFFLL;
  if (!in_range)
    refuse_history_record(j, "invalid value for `" + std::string(key) + "`: expected an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}

std::int64_t history_signed64(const Json& j, std::string_view key) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      refuse_history_record(j, "invalid value for `" + std::string(key) + "`: expected a 64-bit integer");
    return j.get<std::int64_t>();
  }
  refuse_history_record(j, "invalid type for `" + std::string(key) + "`: expected a 64-bit integer");
}

std::string history_text(const Json& j, std::string_view key) {
  if (!j.is_string()) refuse_history_record(j, "invalid type for `" + std::string(key) + "`: expected a string");
  return j.get<std::string>();
}

constexpr std::string_view kHistoryPreferenceKeys[] = {"enabled", "allowedApps", "consentRevision", "retentionDays"};
constexpr std::string_view kHistoryCursorKeys[] = {"capturedAt", "id"};
constexpr std::string_view kHistoryQueryKeys[] = {"search", "bundleId", "since", "until", "cursor", "limit"};

// Reads the field at `index` of the field order from `j`.
void read_history_field(std::size_t index, const Json& j, ComputerHistoryPreferences& out) {
  switch (index) {
    case 0:
      if (!j.is_boolean()) refuse_history_record(j, "invalid type for `enabled`: expected a boolean");
      out.enabled = j.get<bool>();
      return;
    case 1:
      if (!j.is_array()) refuse_history_record(j, "invalid type for `allowedApps`: expected a list of strings");
      out.allowed_apps.clear();
      for (const auto& entry : j) {
        if (!entry.is_string()) refuse_history_record(j, "invalid type for `allowedApps`: expected a list of strings");
        out.allowed_apps.push_back(entry.get<std::string>());
      }
      return;
    case 2:
      out.consent_revision = history_unsigned32(j, "consentRevision");
      return;
    default:
      out.retention_days = history_unsigned32(j, "retentionDays");
  }
}

bool history_uuid_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool history_uuid_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t at : {8u, 13u, 18u, 23u})
    if (text[at] != '-') return false;
  return history_uuid_hex(text.substr(0, 8)) && history_uuid_hex(text.substr(9, 4)) &&
         history_uuid_hex(text.substr(14, 4)) && history_uuid_hex(text.substr(19, 4)) &&
         history_uuid_hex(text.substr(24, 12));
}

bool history_uuid_urn(std::string_view text) {
  constexpr std::string_view prefix = "urn:uuid:";
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

bool history_safe_time(std::int64_t ms) { return ms >= 0 && ms <= kMaxSafeInteger; }

}  // namespace

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier || text.find('.') == std::string_view::npos) return false;
  std::size_t piece = 0;
  for (const char c : text) {
    if (c == '.') {
      if (piece == 0) return false;
      piece = 0;
    } else if (history_identifier_byte(c)) {
      ++piece;
    } else {
      return false;
    }
  }
  return piece > 0;
}

bool own_application(std::string_view bundle_id, std::string_view own) {
  constexpr std::string_view entry = ".desktop";
  return bundle_id == own ||
         (bundle_id.size() == own.size() + entry.size() && bundle_id.starts_with(own) && bundle_id.ends_with(entry));
}

support::Result<ComputerHistoryPreferences> normalize(ComputerHistoryPreferences preferences, std::string_view own) {
  // Counted before repeats go.
  if (preferences.allowed_apps.size() > kMaxAllowedApps || preferences.retention_days < kMinRetentionDays ||
      preferences.retention_days > kMaxRetentionDays)
    return support::fail(std::string(kOutOfBounds));
  for (const auto& app : preferences.allowed_apps)
    if (!identifier(app) || own_application(app, own)) return support::fail(std::string(kInvalidApplications));
  auto& list = preferences.allowed_apps;
  // std::string compares as unsigned bytes; a prefix comes first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (preferences.enabled && (preferences.consent_revision != kConsentRevision || list.empty()))
    return support::fail(std::string(kReviewFirst));
  return preferences;
}

support::Status authorize(const ComputerHistoryPreferences& preferences, std::string_view own,
                          std::string_view bundle_id) {
  if (!preferences.enabled || preferences.consent_revision != kConsentRevision)
    return support::fail(std::string(kPaused));
  if (!own_application(bundle_id, own) && identifier(bundle_id) &&
      std::ranges::find(preferences.allowed_apps, bundle_id) != preferences.allowed_apps.end())
    return support::ok();
  return support::fail(std::string(kNotAllowed));
}

void read_preferences(const Json& j, ComputerHistoryPreferences& value) {
  ComputerHistoryPreferences out;
  read_history_record(j, {kHistoryPreferenceKeys, std::size(kHistoryPreferenceKeys), "ComputerHistoryPreferences", true},
                      [&](std::size_t index, const Json& member) { read_history_field(index, member, out); });
  value = std::move(out);
}

void read_cursor(const Json& j, ComputerHistoryCursor& value) {
  ComputerHistoryCursor out;
  read_history_record(j, {kHistoryCursorKeys, std::size(kHistoryCursorKeys), "ComputerHistoryCursor", true},
                      [&](std::size_t index, const Json& member) {
                        if (index == 0)
                          out.captured_at = history_signed64(member, "capturedAt");
                        else
                          out.id = history_text(member, "id");
                      });
  value = std::move(out);
}

void read_query(const Json& j, ComputerHistoryQuery& value) {
  ComputerHistoryQuery out;
  read_history_record(j, {kHistoryQueryKeys, std::size(kHistoryQueryKeys), "ComputerHistoryQuery", false},
                      [&](std::size_t index, const Json& member) {
                        const auto key = kHistoryQueryKeys[index];
                        if (index == 0) {
                          out.search = history_text(member, key);
                          return;
                        }
                        if (member.is_null()) return;
                        switch (index) {
                          case 1:
                            out.bundle_id = history_text(member, key);
                            return;
                          case 2:
                            out.since = history_signed64(member, key);
                            return;
                          case 3:
                            out.until = history_signed64(member, key);
                            return;
                          case 4: {
                            ComputerHistoryCursor cursor;
                            read_cursor(member, cursor);
                            out.cursor = std::move(cursor);
                            return;
                          }
                          default:
                            out.limit = history_unsigned32(member, key);
                        }
                      });
  value = std::move(out);
}

bool uuid_text(std::string_view id) {
  if (id.size() == 32) return history_uuid_hex(id);
  if (id.size() == 36) return history_uuid_hyphenated(id);
  if (id.size() == 38) return id.front() == '{' && id.back() == '}' && history_uuid_hyphenated(id.substr(1, 36));
  if (id.size() == 45) return history_uuid_urn(id) && history_uuid_hyphenated(id.substr(9));
  return false;
}

support::Status ComputerHistoryQuery::validate() const {
  const bool search_ok = search.size() <= kMaxSearchBytes && search.find('\0') == std::string::npos;
  const bool bundle_ok = !bundle_id || identifier(*bundle_id);
  const bool limit_ok = !limit || (*limit >= 1 && *limit <= kMaxPageSize);
  const bool cursor_ok = !cursor || (uuid_text(cursor->id) && history_safe_time(cursor->captured_at));
  const bool times_ok = (!since || history_safe_time(*since)) && (!until || history_safe_time(*until)) &&
                        !(since && until && *since > *until);
  if (search_ok && bundle_ok && limit_ok && cursor_ok && times_ok) return support::ok();
  return support::fail(std::string(kInvalidQuery));
}

}  // namespace computer_history::policy
