/*
 * Decides which access preferences may be stored, and loads and saves them as JSON. The rules in
 * the policy namespace work on values alone: update normalizes a requested change or refuses it,
 * and narrows_control compares two sets of preferences. The file functions below them find the
 * path, read and write; read decodes the file but does not run update's checks, and write stores
 * what it is given, so a change has to pass through update first. No state is kept between calls.
 */
#include "src/computer/computer_access.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "host/app.hpp"
#include "support/files.hpp"

namespace computer::policy {

namespace {

using support::json::Json;

// The ranges are spelled out so that the locale has no say; bytes of a multi-byte UTF-8 character
// are refused.
bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool identifier(std::string_view text) {
  // The dot is looked for here because the loop below would accept a single segment such as "abc".
  if (text.empty() || text.size() > kMaxIdentifier || text.find('.') == std::string_view::npos) return false;
  std::size_t segment = 0;
  for (const char c : text) {
    if (c == '.') {
      // segment counts the bytes since the last dot, so ".app" fails at its first dot and
      // "com..app" at its second. A trailing dot, as in "com.", is caught by the final return.
      if (segment == 0) return false;
      segment = 0;
    } else if (identifier_byte(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return segment > 0;
}

bool own_application(std::string_view bundle_id, std::string_view own) {
  constexpr std::string_view entry = ".desktop";
  // The exact length leaves no room for text between the identifier and the suffix: with own
  // "com.a.b" (7 bytes) only a 15-byte name can match, so "com.a.b.x.desktop" does not.
  return bundle_id == own ||
         (bundle_id.size() == own.size() + entry.size() && bundle_id.starts_with(own) && bundle_id.ends_with(entry));
}

support::Result<ComputerPreferences> update(const ComputerPreferences& current, ComputerPreferences requested,
                                            std::string_view own) {
  // Only switching Locked use from off to on is tested. If it was on already, a request that turns
  // control off is not refused here; the next statement clears Locked use along with it.
  if (requested.locked_use_enabled && !current.locked_use_enabled &&
      !(requested.control_enabled && requested.consent_revision == kConsentRevision))
    return support::fail("Enable and authorize application control before enabling Locked use");
  if (!requested.control_enabled) requested.locked_use_enabled = false;
  // The count is taken before duplicates are removed, so 129 entries are refused even if some
  // repeat.
  if (requested.allowed_apps.size() > kMaxAllowedApps) return support::fail("Choose no more than 128 applications");
  for (const auto& app : requested.allowed_apps) {
    // One bad entry refuses the whole request; it is not dropped from the list.
    if (!identifier(app) || own_application(app, own))
      return support::fail("Choose valid applications other than Orvella itself");
  }
  auto& list = requested.allowed_apps;
  // std::unique removes only neighbouring equals, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // Consent and a non-empty list are required only while a feature is on, so switching both off
  // can be saved with an empty list and any revision.
  if (requested.control_enabled || requested.appshots_enabled) {
    if (requested.consent_revision != kConsentRevision)
      return support::fail("Review and accept application access before enabling this feature");
    if (list.empty() && !requested.all_apps)
      return support::fail("Choose at least one allowed application before enabling this feature");
  }
  return requested;
}

// The order of the tests matters: the lists are compared only when control stays on, the revision
// is unchanged and neither side allows all applications. Changes to Locked use or appshots alone
// do not count.
bool narrows_control(const ComputerPreferences& current, const ComputerPreferences& next) {
  if (!current.control_enabled) return false;
  if (!next.control_enabled || next.consent_revision != current.consent_revision) return true;
  // Going from all applications to a list counts as narrowing whatever the list holds.
  if (current.all_apps) return !next.all_apps;
  if (next.all_apps) return false;
  // Only lost entries matter: from {a, b} to {b, c} narrows because a is gone, while from {a} to
  // {a, b} does not.
  return std::ranges::any_of(current.allowed_apps, [&](const std::string& app) {
    return std::ranges::find(next.allowed_apps, app) == next.allowed_apps.end();
  });
}

std::string preferences_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  using Shape = support::json::Expected::Shape;
  switch (r.kind) {
    case Kind::unknown_key:
      return fault_text(Fault::other_error,
                        "unknown field `" + r.key + "`, expected one of " + support::json::quoted_keys(r.keys));
    case Kind::bad_length:
      return fault_text(Fault::other_error,
                        "invalid length " + std::to_string(r.value.size()) + ", expected at most 6 values");
    case Kind::not_record:
    case Kind::missing_key:
      return fault_text(Fault::type_error,
                        "invalid type: " + std::string(r.value.type_name()) + ", expected struct ComputerPreferences");
    default:
      if (r.expected.shape == Shape::integer)
        return fault_text(Fault::other_error, "invalid value for `" + r.key + "`: expected an unsigned 32-bit integer");
      return fault_text(Fault::other_error, "invalid type for `" + r.key + "`: expected " +
                                                (r.expected.shape == Shape::list ? "a list of strings" : "a boolean"));
  }
}

std::string encode(const ComputerPreferences& value) {
  support::json::OrderedJson j = value;
  return j.dump();
}

}  // namespace computer::policy

namespace computer {

namespace {

using policy::ComputerPreferences;

// The file's bytes, none when it does not exist. Anything but a regular file
// (a link to one is followed) is unreadable, and never waited for.
support::Result<std::optional<std::string>> preferences_bytes(const std::filesystem::path& file) {
  auto read = support::files::read_small(file, kMaxPreferencesFile, support::files::Links::follow);
  if (read) return std::optional(std::move(read->bytes));
  switch (read.error().fault) {
    // A missing file is a success without bytes, which keeps it apart from an empty file; the
    // latter goes on to the parser and fails there as unreadable.
    case support::files::SmallFault::missing:
      return std::optional<std::string>();
    case support::files::SmallFault::too_large:
      return support::fail(std::string(kInvalid));
    default:
      return support::fail(std::string(kUnreadable));
  }
}

}  // namespace

support::Result<std::filesystem::path> storage_root(host::App& app) {
  const auto& dir = app.dirs().app_data;
  if (dir.empty()) return support::fail(std::string(kNoSettingsDirectory));
  return dir;
}

support::Result<std::filesystem::path> store(host::App& app) { return TRY(storage_root(app)) / kPreferencesFile; }

support::Result<ComputerPreferences> read(const std::filesystem::path& file) {
  const auto bytes = TRY(preferences_bytes(file));
  // The defaults, with every feature off, stand in only for a missing file. Damaged or oversized
  // content is an error, so callers can tell it from a first run.
  if (!bytes) return ComputerPreferences{};
  // The limit is the file's own; the reader's only needs to let it through.
  const auto parsed = support::json::parse_strict(*bytes, {.max_bytes = kMaxPreferencesFile});
  if (!parsed) return support::fail(std::string(kUnreadable));
  auto decoded = support::json::decode<ComputerPreferences>(*parsed);
  if (!decoded) return support::fail(std::string(kUnreadable));
  return std::move(*decoded);
}

support::Status write(const std::filesystem::path& file, const ComputerPreferences& value) {
  // A bare file name has no folder to create, so it is refused before the file system is touched.
  if (!file.has_parent_path()) return support::fail(std::string(kNoSettingsDirectory));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return support::fail("Could not create application settings directory");
  // Encoding comes before the write, so a value that cannot be encoded leaves the stored file as
  // it was.
  const auto bytes = support::json::dump(support::json::OrderedJson(value));
  if (!bytes) return support::fail("Could not encode application access settings");
  const auto written = support::files::write_atomic_steps(file, *bytes);
  // The rename puts the new file in place of the old one, so its failure has its own message; a
  // failure at another step reads as not saved.
  if (!written) {
    return support::fail(written.error().step == support::files::AtomicStep::rename
                             ? "Could not replace application access settings"
                             : "Could not save application access settings");
  }
  return support::ok();
}

support::Result<ComputerPreferences> preferences_for_app(host::App& app) { return read(TRY(store(app))); }

}  // namespace computer
