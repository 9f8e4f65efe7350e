/*
 * Decides which of two sibling profile directories holds an account's workspace, and records the
 * user's choice. `inspect` only reads: it checks the folders, looks for workspace entries, reads
 * the saved preference and combines them into a Plan. `save` runs `inspect` before it touches the
 * disk and again under a lock, then writes the preference and returns a plan read back from it. A
 * missing folder or file is an ordinary answer, while one with an unexpected type, owner or mode
 * is an error that stops the operation.
 */
#include "src/workspace/private_storage_location.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace private_storage_location {

namespace {

using support::fail;
using Json = nlohmann::ordered_json;

constexpr std::size_t kFileLimit = 4096;
constexpr std::string_view kPrivate = "private";
constexpr std::string_view kSelections = "selections";
constexpr std::string_view kNotInspectable = "An existing private profile could not be inspected; no data was changed";

// The name becomes a folder and file name, so 64 hexadecimal digits also rule out slashes and dots
// that could lead elsewhere. The cast matters because isxdigit is undefined for negative char
// values.
bool is_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (const char c : name) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<Choice> choice_from(const Json& value) {
  if (value == "current") return Choice::current;
  if (value == "previous") return Choice::previous;
  return std::nullopt;
}

std::string_view choice_text(Choice c) { return c == Choice::current ? "current" : "previous"; }

// Strict on purpose of keeping data: an unknown key, a missing field or a wrong type refuses the
// whole record instead of being skipped. Malformed JSON yields a discarded value, not an
// exception, and fails the object test.
std::optional<Preference> parse_preference(std::string_view bytes) {
  const auto j = Json::parse(bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [key, _] : j.items()) {
    if (key != "version" && key != "account" && key != "identity" && key != "selected" &&
        key != "currentLegacyImport") {
      return std::nullopt;
    }
  }
  Preference p;
  // Any version from 0 to 255 parses, and `read` then accepts only 1. So version 2 is reported as
  // not belonging to this installation, version 300 as invalid.
  const auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer() || version->get<long long>() < 0 ||
      version->get<long long>() > 255) {
    return std::nullopt;
  }
  p.version = version->get<int>();
  const auto account = j.find("account");
  const auto identity = j.find("identity");
  const auto legacy = j.find("currentLegacyImport");
  if (account == j.end() || !account->is_string() || identity == j.end() || !identity->is_string() ||
      legacy == j.end() || !legacy->is_boolean()) {
    return std::nullopt;
  }
  p.account = account->get<std::string>();
  p.identity = identity->get<std::string>();
  p.current_legacy_import = legacy->get<bool>();
  // Absent and null both mean that the choice is still open. Any other value must be one of the
  // two known words, otherwise the record is refused.
  if (const auto selected = j.find("selected"); selected != j.end() && !selected->is_null()) {
    p.selected = choice_from(*selected);
    if (!p.selected) return std::nullopt;
  }
  return p;
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = support::crypto::random_bytes(6);
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto b = bytes ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(i * 7 + ::getpid());
    // sizeof counts the terminating zero, so the divisor is 62: a byte of 200 gives index 14, the
    // letter "o".
    out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  }
  return out;
}

// Writes the preference atomically in `dir` under `file_name`, through a
// temporary ".tmp" + six random characters beside it.
support::Status write_preference(const fs::path& dir, const std::string& file_name, std::string_view bytes) {
  support::files::WriteOptions options;
  options.temporary_name = ".tmp" + random_suffix();
  const auto written = support::files::write_atomic_steps(dir / file_name, bytes, options);
  if (written) return support::ok();
  // The failed step decides the message, so a selection that was never saved reads differently
  // from one that was written but may not be durable.
  switch (written.error().step) {
    case support::files::AtomicStep::prepare:
      return fail("Workspace selection could not be saved");
    case support::files::AtomicStep::rename:
      return fail("Workspace selection could not be committed");
    case support::files::AtomicStep::after:
      break;
  }
  return fail("Workspace selection could not be made durable");
}

// Makes a missing level of the selections' folders, 0700, checked through its
// descriptor; what is refused is said as `directory` says it.
support::Status make_selections_level(const fs::path& level) {
  const auto made = support::files::open_private_dir_steps(level);
  if (made) return support::ok();
  using support::files::PrivateDirFault;
  switch (made.error().fault) {
    case PrivateDirFault::path:
    case PrivateDirFault::create:
      return fail("Workspace preferences could not be saved; existing data was preserved");
    case PrivateDirFault::open:
      if (made.error().error == ENOENT) return fail("Workspace preference directory is unavailable");
      return fail(std::string(kNotInspectable));
    case PrivateDirFault::mode:
      return fail("An existing private profile has unsafe directory permissions; no data was changed");
    case PrivateDirFault::link:
    case PrivateDirFault::not_folder:
    case PrivateDirFault::not_owned:
      break;
  }
  return fail("An existing private profile has an unsafe directory; no data was changed");
}

}  // namespace

// False means only that nothing exists at the path; everything else unsuitable is an error. lstat
// does not follow links, so a symbolic link to a folder is refused. Mode 0755 passes, 0775 does
// not, because the group could write.
support::Result<bool> directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(std::string(kNotInspectable));
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fail("An existing private profile has unsafe directory permissions; no data was changed");
    }
    return true;
  }
  return fail("An existing private profile has an unsafe directory; no data was changed");
}

// Works on the open descriptor, so the file checked is the one that is read or locked, whatever
// happens to its path meanwhile. Mode 0600 passes and 0644 is refused; a second hard link is
// refused too, as the file could be changed under another name.
support::Status safe_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("Workspace preferences could not be inspected");
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > static_cast<off_t>(kFileLimit)) {
    return fail("Workspace preferences have unsafe ownership or contents; no data was changed");
  }
  if (st.st_nlink != 1 || (st.st_mode & 077) != 0) {
    return fail("Workspace preferences have unsafe permissions or links; no data was changed");
  }
  return support::ok();
}

support::Result<bool> exists(const fs::path& dir, std::string_view name) {
  const auto account_dir = dir / std::string(kPrivate) / std::string(name);
  // Goes from the outside in, so each parent is checked before anything beneath it is looked at.
  // The first missing level settles the answer as false.
  for (const auto& level : {dir, dir / std::string(kPrivate), account_dir}) {
    if (!TRY(directory(level))) return false;
  }
  // Any one of these entries is enough, whatever its type, so a folder holding only
  // "creating.sparsebundle" already counts as an existing workspace.
  for (const char* entry : {"data.sparsebundle", "initialized", "creating.sparsebundle"}) {
    struct stat st {};
    if (::lstat((account_dir / entry).c_str(), &st) == 0) return true;
    if (errno != ENOENT) return fail(std::string(kNotInspectable));
  }
  return false;
}

// An empty optional means that no preference was saved. A file that is there but cannot be
// accepted is an error, so callers do not mistake it for a first start.
support::Result<std::optional<Preference>> read(const fs::path& dir, std::string_view identifier,
                                                std::string_view name) {
  const auto selections = dir / std::string(kPrivate) / std::string(kSelections);
  for (const auto& level : {dir, dir / std::string(kPrivate), selections}) {
    if (!TRY(directory(level))) return std::optional<Preference>();
  }
  const auto path = selections / (std::string(name) + ".json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Preference>();
    return fail("Workspace preferences cannot be safely read; no data was changed");
  }
  if (!S_ISREG(st.st_mode)) return fail("Workspace preferences cannot be safely read; no data was changed");
  // The path may change after the lstat: O_NOFOLLOW then refuses a link, and O_NONBLOCK keeps the
  // open from hanging on a pipe. safe_file repeats the type check on what was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("Workspace preferences could not be opened");
  support::UniqueFd file(fd);
  TRY_STATUS(safe_file(fd));
  std::string bytes;
  char buffer[kFileLimit + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Workspace preferences could not be opened");
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The size was checked before reading, but the file may have grown since; 4097 bytes are
    // refused here.
    if (bytes.size() > kFileLimit) return fail("Workspace preferences are invalid; no data was changed");
  }
  auto preference = parse_preference(bytes);
  if (!preference) return fail("Workspace preferences are invalid; no data was changed");
  // A record copied from another account or installation parses well but must not steer this one.
  if (preference->version != 1 || preference->account != name || preference->identity != identifier) {
    return fail("Workspace preferences do not belong to this account and installation");
  }
  return std::optional<Preference>(std::move(*preference));
}

support::Result<Plan> inspect(const fs::path& current_dir, std::string_view identifier, std::string_view name,
                              Selection selection, std::string_view fixed) {
  if (!is_name(name)) return fail("Private account path is invalid");
  // The sibling directory is found by swapping the last path component, which works only if that
  // component is the identifier.
  if (current_dir.filename().string() != identifier) {
    return fail("Private application directory does not match this installation");
  }
  Plan plan;
  plan.current = {current_dir, std::string(identifier), false};
  plan.current_exists = TRY(exists(current_dir, name));

  std::optional<std::string> previous_identifier;
  const std::string local = std::string(fixed) + std::string(kLocalSuffix);
  // The two identifiers, `fixed` alone and `fixed` with the local suffix, are each other's
  // previous one. Any other identifier has no previous workspace.
  if (identifier == fixed) {
    previous_identifier = local;
  } else if (identifier == local) {
    previous_identifier = std::string(fixed);
  }
  if (previous_identifier) {
    const auto parent = current_dir.parent_path();
    if (parent.empty() || parent == current_dir) return fail("Private application directory is unavailable");
    const auto previous_dir = parent / *previous_identifier;
    if (TRY(exists(previous_dir, name))) plan.previous = Location{previous_dir, *previous_identifier, true};
  }

  const auto preference = TRY(read(current_dir, identifier, name));
  switch (selection.kind) {
    case Selection::Kind::choice:
      plan.choice = selection.choice;
      break;
    case Selection::Kind::undecided:
      plan.choice.reset();
      break;
    case Selection::Kind::saved:
      // No file means the current workspace, while a file whose selection is null leaves the
      // choice empty, so the question remains open.
      plan.choice = preference ? preference->selected : std::optional<Choice>(Choice::current);
      break;
  }
  if (plan.choice == Choice::previous) {
    // Does not fall back to the current workspace, which would silently open other data than the
    // user selected.
    if (!plan.previous) return fail("The selected previous workspace is unavailable; existing data was preserved");
    const auto theirs = TRY(read(plan.previous->path, plan.previous->identifier, name));
    // The import flag comes from the directory that will be opened. Without a record there it is
    // true.
    plan.current_legacy_import = theirs ? theirs->current_legacy_import : true;
  } else {
    // Without a record the flag follows the workspace: true if one already exists, false for a new
    // one.
    plan.current_legacy_import = preference ? preference->current_legacy_import : plan.current_exists;
  }
  return plan;
}

support::Result<Plan> save(const fs::path& current_dir, std::string_view identifier, std::string_view name,
                           Selection selection, std::string_view fixed) {
  // The plan is dropped; the call is made for its checks, so a refused selection creates no folder
  // or lock file.
  TRY(inspect(current_dir, identifier, name, selection, fixed));
  const auto selections = current_dir / std::string(kPrivate) / std::string(kSelections);
  for (const auto& level : {current_dir, current_dir / std::string(kPrivate), selections}) {
    if (TRY(directory(level))) continue;
    TRY_STATUS(make_selections_level(level));
  }
  // The lock has a file of its own because saving replaces the JSON file by a rename, and a lock
  // on the replaced file would no longer exclude anyone.
  const auto lock_path = selections / (std::string(name) + ".lock");
  const int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lfd < 0) return fail("Workspace selection is unavailable; existing data was preserved");
  support::UniqueFd lock(lfd);
  TRY_STATUS(safe_file(lfd));
  // Fails at once instead of waiting when another holder has the lock. `lock` keeps the
  // descriptor, and with it the lock, until the function returns.
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) return fail("Workspace selection is already being updated");

  // Repeated because the first look was made without the lock and another process may have changed
  // the profile since.
  const auto plan = TRY(inspect(current_dir, identifier, name, selection, fixed));
  // An existing record that cannot be accepted ends the save here and is not overwritten.
  const auto old = TRY(read(current_dir, identifier, name));
  // Keeps the flag already recorded, or starts with true. Choosing the current workspace where
  // none exists sets it to false, even over a recorded true; choosing the previous one leaves it
  // alone.
  bool legacy = old ? old->current_legacy_import : true;
  if (selection.kind == Selection::Kind::choice && selection.choice == Choice::current && !plan.current_exists) {
    legacy = false;
  }
  Json record;
  record["version"] = 1;
  record["account"] = std::string(name);
  record["identity"] = std::string(identifier);
  if (selection.kind == Selection::Kind::choice) {
    record["selected"] = std::string(choice_text(selection.choice));
  } else {
    // Null is written for every kind other than a choice, so a later inspection with the saved
    // selection finds the choice open.
    record["selected"] = nullptr;
  }
  record["currentLegacyImport"] = legacy;
  std::string bytes;
  try {
    // dump throws on text that is not valid UTF-8. The name is plain hexadecimal by now, so only
    // the identifier could cause it.
    bytes = record.dump();
  } catch (const std::exception&) {
    return fail("Workspace selection could not be encoded");
  }
  TRY_STATUS(write_preference(selections, std::string(name) + ".json", bytes));
  // Reads the new file back while the lock is still held, so the caller gets the plan that a later
  // start would see.
  return inspect(current_dir, identifier, name, Selection::saved(), fixed);
}

}  // namespace private_storage_location
