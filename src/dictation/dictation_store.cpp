/*
 * Keeps one account's dictation preferences and recent recordings in a private folder named by a
 * hash of the account. A take is recorded into a pending file; append then gives it its final name
 * and enters it in a JSON index, newest first, and discard removes it instead. The index decides
 * which recordings exist: audio serves only listed ones, and cleanup deletes UUID-named WAV files
 * it does not list. Both JSON files are replaced atomically and checked again at each reading.
 * Reading treats absent files as defaults or an empty list, while damaged ones are reported and
 * not overwritten by save or append.
 */
#include "src/dictation/dictation_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace dictation_engine {

namespace {

using support::fail;

std::string store_os_error(int err) { return support::files::os_error(err); }

// What lies at a path, without following a final link.
enum class StoreKind { missing, directory, regular, link, other };

// ENOTDIR means that a parent is not a folder, so nothing can lie at the path; it counts as
// missing. Other errors, such as a denied search, are reported.
support::Result<StoreKind> store_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return StoreKind::missing;
    return fail(store_os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return StoreKind::link;
  if (S_ISDIR(st.st_mode)) return StoreKind::directory;
  if (S_ISREG(st.st_mode)) return StoreKind::regular;
  return StoreKind::other;
}

// Something at the path, links followed (a dangling link counts as nothing).
bool store_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string store_lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 have
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Ids must be lower case because the file name is built from them. Limits are inclusive for text,
// clip size and duration, so 61 seconds pass and 61.5 do not, while a clip of 44 bytes is refused
// as a bare header. The finite checks also turn away NaN and infinity.
bool store_record_ok(const DictationRecord& r) {
  return is_uuid(r.id) && store_lower(r.id) == r.id && std::isfinite(r.created) && r.created > 0 && r.created < 8.64e15 &&
         r.text.size() <= 64'000 && r.bytes > 44 && r.bytes <= static_cast<std::int64_t>(DictationStore::maximumClip) &&
         std::isfinite(r.duration) && r.duration >= 0 && r.duration <= 61;
}

// What every recording the store keeps begins with: more than the 44 bytes of
// a WAV header, "RIFF" at byte 0 and "WAVE" at byte 8.
bool store_riff_wave(std::string_view bytes) {
  // The length is tested first, because substr(8, 4) would throw on a text shorter than 8 bytes.
  return bytes.size() > 44 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE";
}

bool store_uuid_wav(std::string_view name) {
  // The size test keeps the subtraction from wrapping around; a bare ".wav" is refused.
  return name.size() > 4 && name.substr(name.size() - 4) == ".wav" && is_uuid(name.substr(0, name.size() - 4));
}

// The temporary file an interrupted atomic write of the store's two JSON files
// leaves beside them (support::files names it ".<file>.<12 hex digits>.tmp").
bool store_leftover_write(std::string_view name) {
  for (const std::string_view file : {"preferences.json", "recordings.json"}) {
    const auto prefix = "." + std::string(file) + ".";
    // The exact length leaves no room for other characters: ".preferences.json." has 18, so only
    // names of 18 + 12 + 4 = 34 characters go on to the digit test.
    if (name.size() != prefix.size() + 12 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const auto digits = name.substr(prefix.size(), 12);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return true;
  }
  return false;
}

// A file that is already gone counts as removed, so an interrupted deletion can be repeated. On a
// link, unlink takes the link itself and not its target.
support::Status store_remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(store_os_error(errno));
  return support::ok();
}

}  // namespace

// Invalid UTF-8 is replaced, where the default handler would throw. Files and revisions both use
// this form.
std::string store_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Creates nothing on disk; folders appear with the first write. A null clock means the system
// clock.
support::Result<DictationStore> DictationStore::open(fs::path root, std::string_view account,
                                                     std::shared_ptr<support::Clock> clock) {
  TRY(dictationAccount(account));
  // Hashing keeps the account's own characters out of the path. The folder is computed before root
  // is moved from.
  auto folder = root / support::crypto::sha256_hex(account);
  DictationStore store(std::move(root), std::move(folder), clock ? std::move(clock) : support::Clock::system());
  TRY_STATUS(store.verify());
  return store;
}

// Absent folders are accepted, since nothing may have been saved yet. A link to a folder is
// refused: store_exists follows it and finds something, while store_kind reports the link itself.
support::Status DictationStore::verify() const {
  for (const auto* path : {&base_, &root_}) {
    if (!store_exists(*path)) continue;
    const auto kind = TRY(store_kind(*path));
    if (kind != StoreKind::directory) return fail(std::string(kDirectoryUnavailable));
  }
  return support::ok();
}

// Creates what is missing, the outer folder first because the account's folder lies in it, and
// brings both to mode 0700.
support::Status DictationStore::directory() const {
  TRY_STATUS(verify());
  using support::files::PrivateDirFault;
  for (const auto* path : {&base_, &root_}) {
    auto opened = support::files::open_private_dir_steps(*path);
    // ENOENT on creation means that the parent is missing. The parents are made and the step is
    // tried once more; a second failure is reported below.
    if (!opened && opened.error().fault == PrivateDirFault::create && opened.error().error == ENOENT) {
      std::error_code ec;
      fs::create_directories(path->parent_path(), ec);
      if (ec) return fail(ec.message());
      opened = support::files::open_private_dir_steps(*path);
    }
    if (!opened) {
      const auto& failure = opened.error();
      switch (failure.fault) {
        case PrivateDirFault::create:
        case PrivateDirFault::mode:
          return fail(store_os_error(failure.error));
        case PrivateDirFault::open:
          // The folder was there or had just been made, yet was gone at the open.
          if (failure.error == ENOENT) return fail(std::string(kDirectoryUnavailable));
          return fail(store_os_error(failure.error));
        case PrivateDirFault::not_owned:
          // What changing another user's folder to 0700 has always answered.
          return fail(store_os_error(EPERM));
        case PrivateDirFault::path:
        case PrivateDirFault::link:
        case PrivateDirFault::not_folder:
          return fail(std::string(kDirectoryUnavailable));
      }
    }
    // Exactly 0700, the owner's own bits included.
    if (::fchmod(opened->get(), 0700) != 0) return fail(store_os_error(errno));
  }
  return support::ok();
}

// An empty optional means that there is no such file, or no folder yet; callers turn that into
// their defaults. Anything present but unfit is an error, so damage is not mistaken for a first
// start.
support::Result<std::optional<std::string>> DictationStore::read(const fs::path& location, std::size_t maximum,
                                                                 bool one_link) const {
  TRY_STATUS(verify());
  if (!store_exists(root_)) return std::optional<std::string>();
  if (TRY(store_kind(root_)) != StoreKind::directory) return fail(std::string(kDirectoryUnavailable));
  const auto kind = TRY(store_kind(location));
  if (kind == StoreKind::missing) return std::optional<std::string>();
  if (kind != StoreKind::regular) return fail(std::string(kFileInvalid));
  // Never waiting at the open for a pipe or a device swapped in since the look.
  support::UniqueFd fd(::open(location.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // The file may have vanished since the look, which still counts as absent.
    if (errno == ENOENT) return std::optional<std::string>();
    // O_NOFOLLOW answers ELOOP when the last component has become a link.
    if (errno == ELOOP) return fail(std::string(kFileInvalid));
    return fail(store_os_error(errno));
  }
  struct stat st {};
  // These checks use the open descriptor, so they describe the very file that is read, whatever
  // the path names by now. The negative size is excluded before the cast, which would turn it into
  // a huge number.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (one_link && st.st_nlink != 1) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > maximum)
    return fail(std::string(kFileInvalid));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(store_os_error(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is enforced again while reading; at most one
    // buffer beyond it is held before the refusal.
    if (bytes.size() > maximum) return fail(std::string(kFileTooLarge));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Readers see either the old content or the new, not a half-written file.
support::Status DictationStore::write(std::string_view bytes, const fs::path& to) const {
  TRY_STATUS(directory());
  support::files::WriteOptions options;
  options.mode = 0600;
  options.private_file = false;
  const auto written = support::files::write_atomic_steps(to, bytes, options);
  if (!written) {
    // Failures at these two steps come before the replacement, so the previous file is still in
    // place.
    if (written.error().step == support::files::AtomicStep::prepare) return fail(std::string(kCouldNotSave));
    if (written.error().step == support::files::AtomicStep::rename) return fail(std::string(kCouldNotFinish));
    // Renamed into place; only the folder's flush failed.
    return fail(written.error().message);
  }
  return support::ok();
}

// Collects the names before callers delete anything, so removals do not disturb a running
// iteration. The folder must exist, or this fails.
support::Result<std::vector<std::string>> DictationStore::listing() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(ec.message());
  return names;
}

bool DictationStore::temporaryName(std::string_view name) {
  constexpr std::string_view pending = ".pending-", wav = ".wav", write = ".write-";
  // The size test comes before the subtraction, which would otherwise wrap around for a name such
  // as ".pending-.wav" cut short by overlapping parts.
  if (name.starts_with(pending) && name.ends_with(wav) && name.size() > pending.size() + wav.size() &&
      is_uuid(name.substr(pending.size(), name.size() - pending.size() - wav.size())))
    return true;
  return name.starts_with(write) && is_uuid(name.substr(write.size()));
}

// No file means the defaults. A file that cannot be parsed, decoded or validated is an error
// instead, and save() then fails too because it reads through here.
support::Result<DictationPreferences> DictationStore::preferences() const {
  const auto bytes = TRY(read(root_ / "preferences.json", maximumPreferences));
  if (!bytes) return default_preferences();
  auto parsed = support::json::parse_strict(*bytes);
  if (!parsed) return fail(parsed.error());
  const auto decoded = TRY(decode_preferences(*parsed));
  return validated(decoded);
}

// Hashes the encoded values and not the file's bytes, so spacing in the file has no influence and
// the defaults have a revision before any file exists.
std::string DictationStore::revision(const DictationPreferences& preferences) {
  return support::crypto::sha256_hex(store_json(encode(preferences)));
}

// The caller passes the revision it based its changes on. If the stored settings now hash
// differently, the save is refused rather than overwriting the newer ones.
support::Status DictationStore::save(const DictationPreferences& preferences, std::string_view revision) const {
  const auto current = TRY(this->preferences());
  if (DictationStore::revision(current) != revision) return fail(std::string(kSettingsChanged));
  const auto checked = TRY(validated(preferences));
  return write(store_json(encode(checked)), root_ / "preferences.json");
}

// One bad entry or a repeated id refuses the whole index; entries are not skipped, since cleanup
// would then delete their files.
support::Result<std::vector<DictationRecord>> DictationStore::records() const {
  const auto bytes = TRY(read(root_ / "recordings.json", maximumIndex));
  if (!bytes) return std::vector<DictationRecord>{};
  auto parsed = support::json::parse_strict(*bytes);
  if (!parsed) return fail(parsed.error());
  auto list = TRY(decode_records(*parsed));
  if (list.size() > maximumRecords) return fail(std::string(kIndexInvalid));
  std::set<std::string> ids;
  // insert reports false in its second member when the id was already there.
  for (const auto& record : list)
    if (!store_record_ok(record) || !ids.insert(record.id).second) return fail(std::string(kIndexInvalid));
  return list;
}

// Returns the path of a new, empty file that only its owner can read and write. The descriptor
// closes on return.
support::Result<fs::path> DictationStore::temporary(std::string_view token) const {
  if (!is_uuid(token)) return fail(std::string(kInvalidTake));
  TRY_STATUS(directory());
  const auto location = root_ / (".pending-" + std::string(token) + ".wav");
  // Clears a leftover of the same token, since O_EXCL below refuses any existing name, links
  // included.
  if (::unlink(location.c_str()) != 0 && errno != ENOENT) return fail(std::string(kCouldNotPrepare));
  support::UniqueFd fd(::open(location.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(std::string(kCouldNotPrepare));
  return location;
}

// Answers with an error text, or with nothing on success and when there was no file to discard.
std::optional<std::string> DictationStore::discard(const std::optional<fs::path>& location) const {
  if (!location) return std::nullopt;
  // Only a direct child of the account's folder with a temporary name may be deleted, so a wrong
  // path cannot cost a saved recording.
  if (location->parent_path() != root_ || !temporaryName(location->filename().string()))
    return std::string(kUnsafeDiscard);
  if (!verify()) return std::string(kDiscardFailed);
  if (!store_remove(*location)) return std::string(kDiscardFailed);
  return std::nullopt;
}

// Removes temporary files first, then recordings that the index does not list. It must not run
// during a take, whose pending file it would delete.
support::Status DictationStore::cleanup() const {
  TRY_STATUS(verify());
  if (!store_exists(root_)) return support::ok();
  const auto names = TRY(listing());
  for (const auto& name : names)
    if (temporaryName(name) || store_leftover_write(name)) TRY_STATUS(store_remove(root_ / name));
  // A damaged index stops here, before any recording is deleted. An absent one counts as empty, so
  // every UUID-named WAV file then goes.
  const auto list = TRY(records());
  std::set<std::string> kept;
  for (const auto& record : list) kept.insert(record.id + ".wav");
  // If the index lists a and the folder holds a.wav and b.wav, b.wav is removed. Files with other
  // names are left alone.
  for (const auto& name : names)
    if (!temporaryName(name) && store_uuid_wav(name) && !kept.contains(name)) TRY_STATUS(store_remove(root_ / name));
  return support::ok();
}

// Order matters: the file gets its final name, then the index is written, and only then do older
// files go. Dropping the pending name afterwards brings the link count back to one, which audio()
// demands.
support::Result<std::string> DictationStore::append(const fs::path& url, std::string_view token, std::string_view text,
                                                    double duration, const DictationPreferences& preferences) const {
  if (!preferences.save_recent || !is_uuid(token) || text.empty() || text.size() > 64'000 || !std::isfinite(duration) ||
      duration < 0 || duration > 61)
    return fail(std::string(kInvalidWav));
  const auto bytes = TRY(read(url, maximumClip));
  if (!bytes || !store_riff_wave(*bytes)) return fail(std::string(kInvalidWav));
  // Lower case, as records() requires of every id it reads back.
  const auto id = store_lower(token);
  const auto destination = root_ / (id + ".wav");
  // Read before the file is touched, so a damaged index leaves the pending take in place.
  auto existing = TRY(records());
  DictationRecord record;
  record.id = id;
  record.created =
      std::chrono::duration<double, std::milli>(clock_->wall_now().time_since_epoch()).count();
  record.text = std::string(text);
  record.duration = duration;
  record.bytes = static_cast<std::int64_t>(bytes->size());
  record.locale = preferences.locale;
  record.processing = preferences.processing;
  // A link, not a rename: an existing destination is never replaced.
  if (::link(url.c_str(), destination.c_str()) != 0) return fail(store_os_error(errno));
  ::unlink(url.c_str());
  // The new record leads and older ones follow until the limit. With a full index the last entry,
  // the oldest, falls out.
  std::vector<DictationRecord> list{record};
  for (const auto& old : existing)
    if (list.size() < maximumRecords) list.push_back(old);
  Json index = Json::array();
  for (const auto& entry : list) index.push_back(encode(entry));
  if (auto written = write(store_json(index), root_ / "recordings.json"); !written) {
    ::unlink(destination.c_str());
    return fail(written.error());
  }
  // Files of dropped records go after the index no longer names them. Should a removal fail, the
  // new recording is already saved and listed, and a later cleanup() can take the leftover.
  std::set<std::string> listed;
  for (const auto& entry : list) listed.insert(entry.id);
  for (const auto& old : existing) {
    if (listed.contains(old.id)) continue;
    if (!store_remove(root_ / (old.id + ".wav"))) return fail(std::string(kOlderNotRemoved));
  }
  return id;
}

// The id must match a listed record exactly before it becomes part of a path, and listed ids have
// passed the UUID check.
support::Result<std::string> DictationStore::audio(std::string_view id) const {
  const auto list = TRY(records());
  if (std::none_of(list.begin(), list.end(), [&](const DictationRecord& r) { return r.id == id; }))
    return fail(std::string(kRecordingGone));
  // Only the store's own recording: a file of one link (none planted as a
  // second name of another file) holding a WAV header.
  const auto bytes = TRY(read(root_ / (std::string(id) + ".wav"), maximumClip, true));
  // Listed but without a file is answered like an unknown recording.
  if (!bytes) return fail(std::string(kRecordingGone));
  if (!store_riff_wave(*bytes)) return fail(std::string(kFileInvalid));
  return *bytes;
}

// Without an id, removes everything but the preferences; with one, a single recording.
support::Status DictationStore::remove(const std::optional<std::string>& id) const {
  TRY_STATUS(verify());
  if (!id) {
    if (!store_exists(root_)) return support::ok();
    // The index is not read here, so clearing works even when it is damaged.
    const auto names = TRY(listing());
    for (const auto& name : names)
      if (temporaryName(name) || store_leftover_write(name) || store_uuid_wav(name))
        TRY_STATUS(store_remove(root_ / name));
    return write("[]", root_ / "recordings.json");
  }
  auto list = TRY(records());
  const auto found = std::find_if(list.begin(), list.end(), [&](const DictationRecord& r) { return r.id == *id; });
  if (found == list.end()) return fail(std::string(kRecordingGone));
  // The file goes before its entry. If the index write then fails, the entry remains and the call
  // can be repeated, because a missing file counts as removed.
  TRY_STATUS(store_remove(root_ / (*id + ".wav")));
  list.erase(found);
  Json index = Json::array();
  for (const auto& entry : list) index.push_back(encode(entry));
  return write(store_json(index), root_ / "recordings.json");
}

}  // namespace dictation_engine
