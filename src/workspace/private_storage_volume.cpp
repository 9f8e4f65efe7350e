/*
 * Opens an account's encrypted volume while holding the profile's lease. The entry point takes the
 * lease, derives the account directory from the canonical path and the account's digest, and asks
 * the volume tool which images are attached. It then either takes over the attached volume or
 * fetches the key and unlocks the image. Checks run in order and the first failure ends the call;
 * once an attach has been tried, a failure also detaches. The installed tools are the shared
 * state, and their volume and key store are used without a null check, so installation has to come
 * first.
 */
#include "src/workspace/private_storage_volume.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace private_storage::volume {

namespace {

using support::fail;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "ridavavoviz_lib::private_storage";
// Bounds both the size seen by fstat and the bytes really read: a record of 8192 bytes passes, one
// of 8193 is refused.
constexpr std::size_t kRecordLimit = 8192;

std::mutex tools_mutex;
Tools installed;

std::optional<dev_t> lstat_device(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// lstat with errno kept: 0, or the error.
int status_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// Expects a status from lstat or from an open descriptor. With lstat a symbolic link is not a
// directory, so a link to an owned directory is refused too.
bool owned_directory(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

// The limit is tested after each chunk, so content of exactly `limit` bytes is accepted and the
// buffer overshoots by at most one chunk before the refusal. Interrupted reads are repeated.
support::Result<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read failed");
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return fail("too long");
  }
  return bytes;
}

// dump() throws on strings that are not valid UTF-8, which an account name could contain; nullopt
// turns that into an ordinary failure.
std::optional<std::string> encode(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_integer_one(const Json& value) {
  return (value.is_number_integer() || value.is_number_unsigned()) && value.get<long long>() == 1;
}

// Component-wise: whether `path` lies inside `dir` (or is `dir`).
bool inside(const fs::path& path, const fs::path& dir) {
  // Comparing components avoids the false match of a string prefix: "/a/bc" is not inside "/a/b",
  // because "bc" differs from "b". The test is purely textual and resolves no links, so callers
  // need paths in the same canonical form.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return inside(a, b) && inside(b, a); }

// Writes a small record of the volume through a private atomic write.
support::Status write_record(const fs::path& path, std::string_view bytes, std::string_view failure) {
  if (!support::files::write_atomic(path, bytes)) return fail(std::string(failure));
  return support::ok();
}

}  // namespace

void install(Tools t) {
  if (!t.device) t.device = lstat_device;
  std::lock_guard lock(tools_mutex);
  installed = std::move(t);
}

// The default probe is filled in here as well, so `device` is callable even before install;
// `volume` and `keys` stay null until then.
Tools& tools() {
  std::lock_guard lock(tools_mutex);
  if (!installed.device) installed.device = lstat_device;
  return installed;
}

std::string in_use() {
  return "Close the other Orvella version, then reopen this one to use your existing projects. Your data has been "
         "kept.";
}

// The result serves as the account's directory name, so separators or dots in an account name
// cannot alter the path. A different digest would no longer find the directories of existing
// accounts.
std::string digest(std::string_view text) { return support::crypto::sha256_hex(text); }

// ---- the checks ----

support::Status directory(const fs::path& path) {
  // A path that exists must already be an owned directory before anything is created or changed. A
  // missing path passes this test and is created below.
  struct stat st {};
  if (status_of(path, st) == 0 && !owned_directory(st)) {
    return fail("Private storage directory has unsafe ownership or links");
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("Cannot create private storage directory");
  // The check is repeated on the opened descriptor, because the path could have been replaced
  // since lstat. The mode is then set through the same descriptor, so it reaches exactly the
  // directory that was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("Cannot protect private storage directory");
  support::UniqueFd dir(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !owned_directory(opened)) {
    return fail("Private storage directory has unsafe ownership or links");
  }
  if (::fchmod(fd, 0700) != 0) return fail("Cannot protect private storage directory");
  return support::ok();
}

support::Result<support::UniqueFd> owned_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
  // refuses. O_NOFOLLOW refuses a link as the last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("Private storage recovery cannot verify its ownership records");
  support::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("Private storage ownership cannot be inspected");
  // A link count of 1 means the record has no second name elsewhere through which it could be
  // changed.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kRecordLimit) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    return fail("Private storage ownership records have unsafe ownership or links");
  }
  return file;
}

support::Result<std::string> read_owned(const fs::path& path) {
  auto file = TRY(owned_file(path));
  // The limit applies again while reading, since the file may have grown after its size was
  // checked.
  return read_all(file.get(), kRecordLimit);
}

support::Status image_directory(const fs::path& path) {
  struct stat st {};
  if (status_of(path, st) != 0) return fail(std::string(kImageUninspectable));
  // The image is a bundle, hence a directory and not a regular file.
  if (!owned_directory(st)) return fail("Private storage image has unsafe ownership or links");
  return support::ok();
}

// The returned descriptor is the lease: closing it releases the lock, while the file itself stays.
// A second open conflicts even within the same process, because flock belongs to the open file
// description.
support::Result<support::UniqueFd> lease(const fs::path& private_dir) {
  const auto path = private_dir / std::string(kLockName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Cannot protect the existing private profile");
  support::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("Cannot inspect the private profile lock");
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return fail("The private profile lock has unsafe ownership or links");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(in_use());
  return file;
}

// A mount shows as a change of device between the directory and its parent: devices 50 and 2 mean
// mounted, 2 and 2 mean a plain directory. The root path is its own parent, and a bare relative
// name has an empty one, so both are refused.
support::Status mounted(const fs::path& mount_point) {
  const auto& probe = tools().device;
  const auto own = probe(mount_point);
  if (!own) return fail(std::string(kLocked));
  const auto parent_path = mount_point.parent_path();
  if (parent_path.empty() || parent_path == mount_point) return fail("Invalid private storage path");
  const auto parent = probe(parent_path);
  if (!parent) return fail(std::string(kLocked));
  struct stat st {};
  if (::lstat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || *own == *parent) {
    return fail(std::string(kNotMounted));
  }
  return support::ok();
}

support::Status encrypted_mounted(const fs::path& image) {
  TRY_STATUS(image_directory(image));
  return tools().volume->header(image);
}

// Further members in the record are accepted here, whereas recovery compares the whole object. The
// parse reports bad JSON as a discarded value and does not throw.
support::Status owner(const fs::path& mount_point, std::string_view account) {
  auto bytes = TRY(read_owned(mount_point / std::string(kOwnerName)));
  const auto record = Json::parse(bytes, nullptr, false);
  if (record.is_discarded()) return fail("Private storage ownership cannot be verified");
  const auto a = record.is_object() ? record.find("account") : record.end();
  const auto v = record.is_object() ? record.find("version") : record.end();
  if (!record.is_object() || a == record.end() || !a->is_string() || a->get_ref<const std::string&>() != account ||
      v == record.end() || !is_integer_one(*v)) {
    return fail("Private storage belongs to a different account");
  }
  return support::ok();
}

// Existing folders are kept and set to 0700 again. The first failure stops the loop and leaves the
// folders made so far.
support::Status directories(const fs::path& mount_point) {
  for (const auto name : kFolders) TRY_STATUS(directory(mount_point / std::string(name)));
  return support::ok();
}

support::Status recovery(const fs::path& account_dir, std::string_view account, RecoveryMode mode) {
  const Json expected = {
      {"account", std::string(account)}, {"mountProtection", "covered-directory-000"}, {"version", 1}};
  if (mode == RecoveryMode::write) {
    const auto bytes = encode(expected);
    if (!bytes) return fail("Cannot encode private storage recovery");
    return write_record(account_dir / std::string(kRecoveryName), *bytes, "Cannot save private storage recovery");
  }
  auto bytes = TRY(read_owned(account_dir / std::string(kRecoveryName)));
  const auto record = Json::parse(bytes, nullptr, false);
  if (record.is_discarded()) return fail("Private storage recovery record is invalid");
  // The order matters: equality with `expected` proves that "version" exists before the const
  // lookup, which requires the key. The integer test then excludes 1.0, which compares equal to 1.
  if (record != expected || !is_integer_one(record["version"])) {
    return fail("Private storage recovery record does not match this account");
  }
  auto marker = TRY(owned_file(account_dir / std::string(kInitializedName)));
  auto content = read_all(marker.get(), kRecordLimit);
  if (!content) return fail("Cannot inspect private storage initialization");
  // The match is exact, so "1" followed by a newline fails.
  if (*content != "1") return fail("Private storage initialization cannot be verified");
  return support::ok();
}

// ---- the tool ----

support::Result<std::vector<platform::volume::Image>> images() { return tools().volume->info(); }

// Calling this with nothing mounted succeeds without using the tool. After the tool reports
// success the mount is probed again, and a volume that is still there counts as a failure.
support::Status detach(const fs::path& mount_point) {
  if (!mounted(mount_point)) return support::ok();
  TRY_STATUS(tools().volume->detach(mount_point));
  if (mounted(mount_point)) return fail(std::string(kRemainsUnlocked));
  return support::ok();
}

namespace {

// Initialises a freshly attached volume; `created` says whether its image was
// made by this unlock.
support::Status initialise(const fs::path& account_dir, const fs::path& mount_point, std::string_view account,
                           bool created) {
  // The mount is confirmed before the first write, so that no record lands in the plain directory
  // underneath.
  TRY_STATUS(mounted(mount_point));
  TRY_STATUS(directory(mount_point));
  if (created) {
    const auto bytes = encode(Json{{"account", std::string(account)}, {"version", 1}});
    if (!bytes) return fail("Cannot encode private storage owner");
    TRY_STATUS(write_record(mount_point / std::string(kOwnerName), *bytes, "Cannot save private storage owner"));
  } else {
    // An existing volume must prove its account before anything else is written to it; its owner
    // record is never rewritten here.
    TRY_STATUS(owner(mount_point, account));
  }
  TRY_STATUS(directories(mount_point));
  TRY_STATUS(
      write_record(mount_point / std::string(kNeverIndexName), "", "Cannot protect private storage from indexing"));
  // Written only once the volume's folders are complete. From then on a missing image is reported
  // as lost and not silently replaced by a new one. Verifying recovery needs this marker as well
  // as the record that follows.
  TRY_STATUS(
      write_record(account_dir / std::string(kInitializedName), "1", "Cannot record encrypted account initialization"));
  return recovery(account_dir, account, RecoveryMode::write);
}

// Whether the image exists: only "no such file" counts as missing; any other
// failure to look refuses.
support::Result<bool> image_exists(const fs::path& image) {
  struct stat st {};
  const int err = status_of(image, st);
  if (err == 0) return true;
  if (err == ENOENT) return false;
  return fail(std::string(kImageUninspectable));
}

support::Status mount_point_is_empty(const fs::path& mount_point) {
  DIR* dir = ::opendir(mount_point.c_str());
  if (!dir) return fail("Cannot inspect private mount point");
  bool empty = true;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero beforehand.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  const bool failed = empty && errno != 0;
  ::closedir(dir);
  if (failed) return fail("Cannot inspect private mount point");
  if (!empty) return fail(std::string(kMountNotEmpty));
  return support::ok();
}

}  // namespace

support::Result<fs::path> unlock(const fs::path& account_dir, std::string_view account, support::Secret key,
                                 std::string_view size) {
  auto& volume = *tools().volume;
  TRY_STATUS(directory(account_dir));
  const auto image = account_dir / std::string(kImageName);
  const bool existed = TRY(image_exists(image));
  if (!existed) {
    // The image is built under a temporary name and renamed when complete, so the final name never
    // denotes a half-made image. A leftover temporary bundle is refused, neither reused nor
    // deleted.
    const auto creating = account_dir / std::string(kCreatingName);
    struct stat st {};
    const int err = status_of(creating, st);
    if (err == 0) return fail(std::string(kInterruptedCreation));
    if (err != ENOENT) return fail(std::string(kImageUninspectable));
    TRY_STATUS(volume.create(creating, size, key));
    // Never onto an existing image.
    if (::renameat2(AT_FDCWD, creating.c_str(), AT_FDCWD, image.c_str(), RENAME_NOREPLACE) != 0) {
      return fail("Cannot finish private storage creation");
    }
  }
  TRY_STATUS(image_directory(image));
  const auto encrypted = volume.isencrypted(image);
  if (!encrypted) return fail(encrypted.error());
  if (!*encrypted) return fail(std::string(kNotEncrypted));

  const auto mount_point = account_dir / std::string(kMountName);
  struct stat st {};
  if (status_of(mount_point, st) == 0 && S_ISLNK(st.st_mode)) return fail("Private storage mount must not be a link");
  TRY_STATUS(directory(mount_point));
  // Attaching would hide files already in the directory, so this has to come first.
  TRY_STATUS(mount_point_is_empty(mount_point));
  // Opened before the attach, this descriptor keeps referring to the underlying directory;
  // afterwards the path leads to the volume's root.
  const int held = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return fail("Cannot protect private mount point");
  support::UniqueFd covered(held);

  const auto attached = volume.attach(image, mount_point, key);
  // Mode 000 goes to the covered directory, not the volume, so unprivileged writes to an unmounted
  // path fail instead of landing unencrypted. It is set before the attach result is examined, so
  // it applies after a failed attach too.
  if (::fchmod(covered.get(), 0) != 0) {
    (void)detach(mount_point);
    return fail("Cannot lock private mount point");
  }
  if (!attached) {
    (void)detach(mount_point);
    return fail(attached.error());
  }
  // `!existed` selects the owner step: a new image gets an owner record, an existing one has its
  // record checked. On failure the original error is returned, whatever the detach answers.
  if (auto ready = initialise(account_dir, mount_point, account, !existed); !ready) {
    (void)detach(mount_point);
    return fail(ready.error());
  }
  return mount_point;
}

// ---- opening an account's volume ----

support::Result<support::Secret> observe(const KeyPhase& phase, std::string_view identifier, std::string_view account,
                                         const fs::path& image) {
  if (phase) phase(true);
  // The destructor reports false on each way out, including the early return and an exception.
  struct AfterAccess {
    const KeyPhase& phase;
    ~AfterAccess() {
      if (phase) phase(false);
    }
  } after{phase};
  const std::string service = std::string(identifier) + std::string(keychain::kServiceSuffix);
  const auto exists = image_exists(image);
  if (!exists) return fail(exists.error());
  // Creation is allowed only without an image, since a fresh key could not open an existing one.
  return keychain::keychain(*tools().keys, service, account, !*exists);
}

support::Result<Reuse> reusable(const std::vector<platform::volume::Image>& list, const fs::path&,
                                const fs::path& image, const fs::path& mount_point, bool previous, bool lock_present,
                                bool recovery_present) {
  const auto account_dir = image.parent_path();
  if (account_dir.empty() || account_dir == image) return fail("Invalid private storage image path");
  bool found = false;
  for (const auto& entry : list) {
    // An entry matters if either its image or one of its mounts lies in the account directory,
    // which also catches a foreign image mounted there. A second such entry is refused, and a list
    // without one gives Reuse::none.
    bool concerns = inside(fs::path(entry.image_path), account_dir);
    for (const auto& entity : entry.system_entities) {
      if (entity.mount_point && inside(fs::path(*entity.mount_point), account_dir)) concerns = true;
    }
    if (!concerns) continue;
    if (found) return fail(std::string(kUnrecognized));
    // An attached volume without an earlier lock file, or without a recovery record when
    // `previous` is set, is treated as held by another instance.
    if (!lock_present || (previous && !recovery_present)) return fail(in_use());
    std::vector<std::string> mounts;
    for (const auto& entity : entry.system_entities) {
      if (entity.mount_point) mounts.push_back(*entity.mount_point);
    }
    // Exactly one mount is required, so an image that is attached but mounted nowhere is refused
    // as well.
    if (!same_path(fs::path(entry.image_path), image) || mounts.size() != 1 ||
        !same_path(fs::path(mounts.front()), mount_point) || !entry.image_encrypted) {
      return fail(std::string(kUnrecognized));
    }
    found = true;
  }
  return found ? Reuse::reuse : Reuse::none;
}

support::Result<Opened> open_with_keychain_status(const fs::path& private_dir, std::string_view identifier,
                                                  std::string_view account, bool previous, const KeyPhase& phase) {
  TRY_STATUS(directory(private_dir));
  struct stat st {};
  // Must be read before lease(), which creates the file and would make this always true.
  const bool lock_present = status_of(private_dir / std::string(kLockName), st) == 0;
  auto held = TRY(lease(private_dir));  // closed on every failure below

  std::error_code ec;
  const auto canonical = fs::canonical(private_dir, ec);
  if (ec) return fail("Cannot resolve private storage");
  const auto account_dir = canonical / digest(account);
  TRY_STATUS(directory(account_dir));
  const auto image = account_dir / std::string(kImageName);
  const int image_err = status_of(image, st);
  if (image_err == 0 && S_ISLNK(st.st_mode)) return fail("Private storage image must not be a link");
  if (image_err != 0 && image_err != ENOENT) return fail(std::string(kImageUninspectable));
  // Without an image there are three cases: the marker exists, so the image was lost; a creation
  // bundle exists, so a creation broke off; or neither, and a new image may be made.
  if (image_err == ENOENT) {
    const int marker = status_of(account_dir / std::string(kInitializedName), st);
    if (marker == 0) return fail(std::string(kImageMissing));
    if (marker != ENOENT) return fail(std::string(kImageUninspectable));
    // Refused before the key: no key is made for an image that is never created.
    const int creating = status_of(account_dir / std::string(kCreatingName), st);
    if (creating == 0) return fail(std::string(kInterruptedCreation));
    if (creating != ENOENT) return fail(std::string(kImageUninspectable));
  }
  const auto mount_point = account_dir / std::string(kMountName);
  // The error is kept beside the flag, because a takeover must later tell a missing record from
  // one that cannot be inspected.
  const int recovery_err = status_of(account_dir / std::string(kRecoveryName), st);
  const bool recovery_present = recovery_err == 0;

  const auto list = TRY(images());
  const auto decision = TRY(reusable(list, canonical, image, mount_point, previous, lock_present, recovery_present));
  if (decision == Reuse::reuse) {
    TRY_STATUS(encrypted_mounted(image));
    TRY_STATUS(mounted(mount_point));
    struct stat root {};
    if (::lstat(mount_point.c_str(), &root) != 0) return fail("Cannot inspect the private storage mount");
    // Any group or other permission bit refuses the mount: 0755 & 077 leaves 055, while 0700
    // leaves 0.
    if ((root.st_mode & 077) != 0 || root.st_uid != ::geteuid()) {
      return fail("Private storage mount has unsafe ownership or permissions");
    }
    TRY_STATUS(owner(mount_point, account));
    // With a verified record the attached volume is taken over as it is, and the key store is
    // never asked.
    if (recovery_present) {
      TRY_STATUS(recovery(account_dir, account, RecoveryMode::verify));
      TRY_STATUS(directories(mount_point));
      support::log::info(kTarget, "Reusing verified encrypted account volume after interrupted shutdown");
      return Opened{mount_point, std::move(held)};
    }
    if (recovery_err != ENOENT) return fail("Cannot inspect private storage recovery ownership");
    if (previous) return fail(in_use());
    // Without a recovery record the volume is detached and control falls through to the normal
    // unlock, which attaches it again with the key and writes the record.
    if (!detach(mount_point)) {
      return fail(
          "This older private profile is still in use. Close the other Orvella instance and applications or preview "
          "tasks using its files, then retry. Existing data was preserved.");
    }
  }
  // At this point nothing may be mounted: either no listed image matched or the old one was just
  // detached.
  if (mounted(mount_point)) return fail("Private storage mount is not registered to its encrypted image");
  auto key = TRY(observe(phase, identifier, account, image));
  auto opened = TRY(unlock(account_dir, account, std::move(key), kImageSize));
  return Opened{std::move(opened), std::move(held)};
}

}  // namespace private_storage::volume
