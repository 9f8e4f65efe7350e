#include "src/history/computer_history_policy.hpp"

#include <algorithm>
#include <iterator>

namespace computer_history::policy {

namespace {

using support::json::Json;

bool history_identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

[[noreturn]] void refuse_history_preferences(const Json& j, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message, &j);
}

[[noreturn]] void history_wrong_type(const Json& j) {
  throw nlohmann::detail::type_error::create(
      302, "invalid type: " + std::string(j.type_name()) + ", expected struct ComputerHistoryPreferences", &j);
}

constexpr std::string_view kHistoryPreferenceKeys[] = {"enabled", "allowedApps", "consentRevision", "retentionDays"};

// Reads the field at `index` of the field order from `j`.
void read_history_field(std::size_t index, const Json& j, ComputerHistoryPreferences& out) {
  const auto key = std::string(kHistoryPreferenceKeys[index]);
  const auto unsigned32 = [&](std::uint32_t& field) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xFFFFFFFFULL)
      refuse_history_preferences(j, "invalid value for `" + key + "`: expected an unsigned 32-bit integer");
    field = static_cast<std::uint32_t>(j.get<std::uint64_t>());
  };
  switch (index) {
    case 0:
      if (!j.is_boolean()) refuse_history_preferences(j, "invalid type for `enabled`: expected a boolean");
      out.enabled = j.get<bool>();
      return;
    case 1:
      if (!j.is_array()) refuse_history_preferences(j, "invalid type for `allowedApps`: expected a list of strings");
      out.allowed_apps.clear();
      for (const auto& entry : j) {
        if (!entry.is_string())
          refuse_history_preferences(j, "invalid type for `allowedApps`: expected a list of strings");
        out.allowed_apps.push_back(entry.get<std::string>());
      }
      return;
    case 2:
      return unsigned32(out.consent_revision);
    default:
      return unsigned32(out.retention_days);
  }
}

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
  if (j.is_object()) {
    bool seen[std::size(kHistoryPreferenceKeys)] = {};
    for (const auto& [key, member] : j.items()) {
      const auto found = std::ranges::find(kHistoryPreferenceKeys, key);
      if (found == std::end(kHistoryPreferenceKeys))
        refuse_history_preferences(
            j, "unknown field `" + key +
                   "`, expected one of `enabled`, `allowedApps`, `consentRevision`, `retentionDays`");
      const auto index = static_cast<std::size_t>(found - std::begin(kHistoryPreferenceKeys));
      seen[index] = true;
      read_history_field(index, member, out);
    }
    for (std::size_t i = 0; i < std::size(kHistoryPreferenceKeys); ++i)
      if (!seen[i]) refuse_history_preferences(j, "missing field `" + std::string(kHistoryPreferenceKeys[i]) + "`");
  } else if (j.is_array()) {
    if (j.size() != std::size(kHistoryPreferenceKeys))
      refuse_history_preferences(j, "invalid length " + std::to_string(j.size()) + ", expected 4 values");
    for (std::size_t i = 0; i < j.size(); ++i) read_history_field(i, j[i], out);
  } else {
    history_wrong_type(j);
  }
  value = std::move(out);
}

}  // namespace computer_history::policy
