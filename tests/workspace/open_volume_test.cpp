#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>

#include "support/process.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

namespace volume = private_storage::volume;
namespace keychain = private_storage::keychain;

constexpr std::string_view kIdentifier = "edu.orvella.desk";
constexpr std::string_view kAccount = "student-1";
const std::string kService = std::string(kIdentifier) + ".private-storage.v1";

// Uses `lstat`, so a link is judged by itself and not by its target. A path that cannot be read
// gives 07777, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every entry under `dir` with its kind, mode and (for files) content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A directory that does not exist gives an empty map, the same as an empty one.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto path = entry.path();
    // The mode is written in decimal, so 0700 appears as "448". That is enough for comparing two
    // snapshots.
    std::string what = std::to_string(mode_of(path));
    // The link test comes first because `is_regular_file` follows links and would record the
    // target's content instead.
    if (entry.is_symlink())
      what += " link";
    else if (entry.is_regular_file())
      what += " file " + slurp(path);
    else
      what += " dir";
    out[fs::relative(path, dir).string()] = what;
  }
  return out;
}

// Reduces each recorded call to its first argument, the operation. A call without arguments
// becomes an empty string, so the list stays as long as the number of calls.
std::vector<std::string> operations(const StandIn& s) {
  std::vector<std::string> ops;
  for (const auto& call : s.calls()) ops.push_back(call.args.empty() ? "" : call.args.front());
  return ops;
}

// One installation with its tools, key store and paths. `stand_in` must be declared first, since
// `private_dir` is built from its root and `account_dir` from `private_dir`.
struct Opening {
  StandIn stand_in;
  std::shared_ptr<keychain::FakeKeyStore> keys = std::make_shared<keychain::FakeKeyStore>();
  // Receives true when the wait for the secret store begins and false when it ends; it stays empty
  // if the store is not used.
  std::vector<bool> phases;
  fs::path private_dir = stand_in.root() / "edu.orvella.desk" / "private";
  fs::path account_dir = private_dir / volume::digest(kAccount);

  // The tools are installed for later calls in general and not passed to `open`, so a new Opening
  // replaces those of the one before.
  Opening() { volume::install(stand_in.tools(keys)); }

  // The result has to be kept for as long as the workspace should count as open, because dropping
  // it gives up the lease.
  support::Result<volume::Opened> open(bool previous = false) {
    return volume::open_with_keychain_status(private_dir, kIdentifier, kAccount, previous,
                                             [this](bool awaiting) { phases.push_back(awaiting); });
  }
};

TEST(OpenAccountVolume, FirstOpenCreatesTheKeyAndTheImageAndAttachesIt) {
  Opening o;
  auto opened = o.open();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The opened paths are expected in canonical form, so the expected ones are resolved as well; a
  // scratch root reached through a link would differ otherwise.
  const fs::path account_dir = fs::canonical(o.private_dir) / volume::digest(kAccount);
  const fs::path image = account_dir / "data.sparsebundle";
  const fs::path mount = account_dir / "mount";
  EXPECT_EQ(opened->mount_point, mount);
  // Pins the folder name for this account. If the digest changed, `open` would look in another
  // folder and miss an existing workspace.
  EXPECT_EQ(volume::digest(kAccount), "600bf3b15689580492a2acec7fa3d42975aa5d4433be0c697247ae298ef8b975");

  // The secret item: one generic password, 64 lower-case hexadecimal characters.
  const auto key = o.keys->item(kService, std::string(kAccount));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The lookup comes first and the add follows only because the item was missing, so an existing
  // key is found before a new one is considered.
  EXPECT_EQ(o.keys->calls(), (std::vector<keychain::FakeKeyStore::Call>{{"find", kService, std::string(kAccount)},
                                                                        {"add", kService, std::string(kAccount)}}));
  EXPECT_EQ(o.phases, (std::vector<bool>{true, false})) << "awaiting the secret store only around its call";

  // The calls in order, with their exact arguments; the key only on standard input.
  const std::string passphrase = *key + std::string(1, '\0');
  const auto calls = o.stand_in.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"info", "-plist"}));
  EXPECT_EQ(calls[0].input, "");
  // The image is created under the name "creating.sparsebundle" and has its final name by the next
  // call. A leftover with the first name therefore marks a creation that did not finish, which a
  // later open refuses.
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"create", "-size", "1t", "-type", "SPARSEBUNDLE", "-fs", "APFS", "-volname",
                                      "Orvella Private", "-encryption", "AES-256", "-stdinpass", "-nospotlight",
                                      "-quiet", (account_dir / "creating.sparsebundle").string()}));
  EXPECT_EQ(calls[1].input, passphrase);
  // Encryption is confirmed on the finished image before the key is sent to attach it.
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"isencrypted", image.string(), "-plist"}));
  EXPECT_EQ(calls[2].input, "");
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"attach", image.string(), "-stdinpass", "-nobrowse", "-noautoopen",
                                                     "-owners", "on", "-mountpoint", mount.string(), "-quiet"}));
  EXPECT_EQ(calls[3].input, passphrase);
  // Arguments and environment can show up in process listings, so the key must not appear in
  // either of them.
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(*key), std::string::npos);
    for (const auto& entry : call.environment) EXPECT_EQ(entry.find(*key), std::string::npos);
  }

  // The profile directory and the mounted root.
  EXPECT_EQ(mode_of(o.private_dir), 0700u);
  EXPECT_EQ(mode_of(o.private_dir / "profile.lock"), 0600u);
  EXPECT_EQ(mode_of(account_dir), 0700u);
  EXPECT_TRUE(fs::is_directory(image));
  EXPECT_FALSE(fs::exists(account_dir / "creating.sparsebundle"));
  // This marker tells a first open from a lost image: if it exists without the image, opening is
  // refused and no new, empty image is created.
  EXPECT_EQ(slurp(account_dir / "initialized"), "1");
  // The record names the account and how the mount point is protected. Taking over a volume that
  // was left attached depends on this file.
  EXPECT_EQ(slurp(account_dir / "recovery.json"),
            R"({"account":"student-1","mountProtection":"covered-directory-000","version":1})");
  EXPECT_EQ(mode_of(account_dir / "recovery.json"), 0600u);
  EXPECT_EQ(mode_of(mount), 0700u);
  EXPECT_EQ(slurp(mount / "owner.json"), R"({"account":"student-1","version":1})");
  EXPECT_EQ(slurp(mount / ".metadata_never_index"), "");
  for (const auto name : volume::kFolders) EXPECT_EQ(mode_of(mount / std::string(name)), 0700u) << name;

  // The lease is held: a second instance is refused at once.
  const auto second = volume::lease(o.private_dir);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), volume::in_use());
}

// A refused open must leave files, keys and attached images as they were. The rows stop at
// different stages, and the expected phases show whether the secret store had been reached.
TEST(OpenAccountVolume, RefusalsLeaveEverythingUnchanged) {
  const auto image_with_header = [](const fs::path& image) {
    fs::create_directories(image);
    fs::permissions(image, fs::perms::owner_all);
    // The length is given because the literal contains NUL bytes: 8 letters and 4 more bytes make
    // 12. Without it the string would end after the letters.
    std::ofstream(image / "token", std::ios::binary) << std::string("encrcdsa\0\0\0\2", 12);
  };
  // Lives outside the table so that a row's `arrange` can leave its child process running while
  // the loop calls `open`.
  std::optional<support::process::Child> holder;
  struct Case {
    const char* what;
    std::function<void(Opening&)> arrange;
    std::string message;
    // Empty means the refusal must come before any contact with the secret store; {true, false}
    // means that the store was asked and the wait ended.
    std::vector<bool> phases;
  };
  const Case cases[] = {
      {"an interrupted creation",
       [](Opening& o) { fs::create_directories(o.account_dir / "creating.sparsebundle"); },
       std::string(volume::kInterruptedCreation),
       {}},
      {"the lock held by another process",
       [&](Opening& o) {
         support::process::Options options;
         options.executable = "/usr/bin/flock";
         // With -n, flock gives up at once if the lock is taken, so "locked" is printed only when
         // this process really holds it. The sleep keeps the lock for up to 30 seconds.
         options.arguments = {"-xn", (o.private_dir / "profile.lock").string(), "-c", "echo locked; exec sleep 30"};
         options.stdout_ = support::process::Stdio::pipe;
         options.new_process_group = true;  // the lock holder goes with its group
         auto child = support::process::spawn(options);
         ASSERT_TRUE(child.has_value());
         support::process::LineReader lines(child->take_stdout(), 64);
         // Without this wait, `open` could run before the child has the lock and succeed.
         const auto line = lines.next(std::chrono::seconds(10));
         ASSERT_TRUE(line && line->text == "locked");
         holder.emplace(std::move(*child));
       },
       volume::in_use(),
       {}},
      {"the image missing",
       [](Opening& o) { std::ofstream(o.account_dir / "initialized") << "1"; },
       std::string(volume::kImageMissing),
       {}},
      {"the key missing",
       [&](Opening& o) { image_with_header(o.account_dir / "data.sparsebundle"); },
       keychain::message(keychain::kItemNotFound),
       {true, false}},
      {"an image that is not encrypted",
       [&](Opening& o) {
         // The image and a valid key are both present, so the tool's answer about encryption is
         // the one thing left to refuse.
         image_with_header(o.account_dir / "data.sparsebundle");
         o.keys->put(kService, std::string(kAccount), std::string(64, 'c'));
         o.stand_in.answer("isencrypted", "plist",
                           "<plist version=\"1.0\"><dict><key>encrypted</key><false/></dict></plist>");
       },
       std::string(volume::kNotEncrypted),
       {true, false}},
      {"unexpected files in the mount point",
       [&](Opening& o) {
         image_with_header(o.account_dir / "data.sparsebundle");
         o.keys->put(kService, std::string(kAccount), std::string(64, 'c'));
         fs::create_directories(o.account_dir / "mount");
         fs::permissions(o.account_dir / "mount", fs::perms::owner_all);
         // A hidden file counts as well: mounting over the directory would cover it and make it
         // unreachable.
         std::ofstream(o.account_dir / "mount" / ".hidden") << "x";
       },
       std::string(volume::kMountNotEmpty),
       {true, false}},
      {"a cancelled secret-store prompt",
       [](Opening& o) { o.keys->find_status = keychain::kUserCanceled; },
       keychain::message(keychain::kUserCanceled),
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opening o;
    // The directories and the lock file are made in advance with the modes an open gives them.
    // Otherwise their creation would show up as a difference between the snapshots.
    fs::create_directories(o.account_dir);
    fs::permissions(o.private_dir, fs::perms::owner_all);
    fs::permissions(o.account_dir, fs::perms::owner_all);
    std::ofstream(o.private_dir / "profile.lock").close();
    fs::permissions(o.private_dir / "profile.lock", fs::perms::owner_read | fs::perms::owner_write);
    c.arrange(o);
    // Taken after `arrange`, so the row's own files belong to the expected state.
    const auto before = snapshot(o.private_dir);
    const auto items = o.keys->size();

    const auto opened = o.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.message);
    EXPECT_EQ(snapshot(o.private_dir), before) << "no file changed";
    EXPECT_EQ(o.keys->size(), items) << "no key was made";
    // Both permitted operations only ask for information; create, attach or detach would alter
    // something.
    for (const auto& op : operations(o.stand_in)) EXPECT_TRUE(op == "info" || op == "isencrypted") << op;
    EXPECT_EQ(o.phases, c.phases);
    // Lets go of the child before the next row, which starts with a lock file of its own.
    holder.reset();
  }
}

// After a crash the volume is still attached while the lease is free. Whether it may be taken over
// depends on the recovery record and on which workspace is being opened.
TEST(OpenAccountVolume, AVolumeLeftAttachedIsTakenOverOnlyWithItsRecords) {
  Opening o;
  {
    auto first = o.open();
    ASSERT_TRUE(first.has_value()) << first.error();
  }  // the lease goes, the volume stays attached: a crash
  const auto calls_before = o.stand_in.calls().size();
  o.phases.clear();
  auto again = o.open();
  ASSERT_TRUE(again.has_value()) << again.error();
  // The first open made four calls, so the count must now be five. The volume is taken over as it
  // is, without a second attach and without the key.
  EXPECT_EQ(operations(o.stand_in).size(), calls_before + 1) << "only the list of attached images";
  EXPECT_TRUE(o.phases.empty()) << "no secret-store access";
  // Assigning an error destroys the `Opened` inside and so frees the lease. Without this, the next
  // open would be refused because of the lease and not because of the missing record.
  again = support::fail("released");

  // The previous workspace's volume without its recovery record is another instance's.
  fs::remove(fs::canonical(o.private_dir) / volume::digest(kAccount) / "recovery.json");
  const auto previous = o.open(true);
  ASSERT_FALSE(previous.has_value());
  EXPECT_EQ(previous.error(), volume::in_use());
  // The volume may belong to an instance that is still running, so a refusal must not detach it.
  EXPECT_TRUE(o.stand_in.attached()) << "left attached";

  // The current workspace's volume without it is detached and unlocked afresh.
  const auto current = o.open();
  ASSERT_TRUE(current.has_value()) << current.error();
  const auto ops = operations(o.stand_in);
  // The last four calls belong to this open. The volume is detached first and then goes through
  // the encryption check and the attach again, so the key is needed to get back in.
  EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()),
            (std::vector<std::string>{"info", "detach", "isencrypted", "attach"}));
}

// `reusable` decides from the listed images and two flags alone, so the paths here need not exist.
TEST(OpenAccountVolume, OnlyOneRecognisedImageOfTheAccountIsReused) {
  const fs::path dir = "/p/private/acct";
  const fs::path image = dir / "data.sparsebundle";
  const fs::path mount = dir / "mount";
  // Builds one listed image with a system entity for each mount point; an empty list means
  // attached but not mounted.
  const auto entry = [](std::string path, std::vector<std::string> mounts, bool encrypted = true) {
    platform::volume::Image i{std::move(path), encrypted, {}};
    for (auto& m : mounts) i.system_entities.push_back({std::move(m)});
    return i;
  };
  const std::string unrecognized(volume::kUnrecognized);
  struct Case {
    const char* what;
    std::vector<platform::volume::Image> images;
    // Both flags describe the files found beside the image; a missing one turns an otherwise
    // matching volume into one that is in use.
    bool previous, lock_present, recovery_present;
    std::optional<std::string> error;  // else reuse when `reuse`
    bool reuse = false;
  };
  // An image counts when its own path or one of its mount points lies in the account's folder.
  // "/other/data.sparsebundle" has neither and is ignored. "/x.dmg" is stored elsewhere but
  // mounted at our mount point, so it is refused. The second image of the account is refused even
  // though it is not mounted.
  const Case cases[] = {
      {"nothing attached", {entry("/other/data.sparsebundle", {"/other/mount"})}, false, true, true, {}, false},
      {"our image at our mount point", {entry(image, {mount})}, false, true, true, {}, true},
      {"the lock file was absent", {entry(image, {mount})}, false, false, true, volume::in_use()},
      {"the previous workspace without its recovery record",
       {entry(image, {mount})},
       true,
       true,
       false,
       volume::in_use()},
      {"two images of the account",
       {entry(image, {mount}), entry(dir / "other.sparsebundle", {})},
       false,
       true,
       true,
       unrecognized},
      {"a second mount point", {entry(image, {mount, "/elsewhere"})}, false, true, true, unrecognized},
      {"another mount point", {entry(image, {"/elsewhere"})}, false, true, true, unrecognized},
      {"not encrypted", {entry(image, {mount}, false)}, false, true, true, unrecognized},
      {"a foreign image mounted inside", {entry("/x.dmg", {mount})}, false, true, true, unrecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decided =
        volume::reusable(c.images, "/p/private", image, mount, c.previous, c.lock_present, c.recovery_present);
    if (c.error) {
      ASSERT_FALSE(decided.has_value());
      EXPECT_EQ(decided.error(), *c.error);
    } else {
      ASSERT_TRUE(decided.has_value()) << decided.error();
      // Success has two meanings: `reuse` takes over the attached volume, while `none` says that
      // nothing of this account is attached.
      EXPECT_EQ(*decided, c.reuse ? volume::Reuse::reuse : volume::Reuse::none);
    }
  }
}

// A stored key is either returned unchanged or refused; it is not repaired or replaced. Store
// statuses become messages that tell the user what to do next.
TEST(WorkspaceKey, TheStoredKeyAndTheStoreStatusesBecomeTheirMessages) {
  const std::string generic =
      "Orvella could not access your workspace key in the macOS Keychain. Retry opening your workspace. Your account "
      "and encrypted data have been kept.";
  struct Case {
    const char* what;
    std::function<void(keychain::FakeKeyStore&)> arrange;
    // When false, a missing item stays an error. A new key could not unlock an image that already
    // exists.
    bool may_create;
    std::optional<std::string> stored;  // the key given back
    std::string error;
  };
  // 32 and 32 characters make a valid length of 64 in mixed case. The key serves as a passphrase,
  // where case matters, so changing it to lower case would lock the user out.
  const std::string upper = std::string(32, 'A') + std::string(32, 'f');
  // In the race row the lookup finds nothing and the add then reports a duplicate. The key made
  // here was not stored, so returning it could create an image that the stored key does not open;
  // an error is expected instead. The last row uses -1 to show that a status without a message of
  // its own gets the generic one.
  const Case cases[] = {
      {"an upper-case key is used as stored", [&](auto& k) { k.put("s", "a", upper); }, false, upper, ""},
      {"63 characters",
       [](auto& k) { k.put("s", "a", std::string(63, 'a')); },
       false,
       {},
       "Private storage key is invalid"},
      {"65 characters",
       [](auto& k) { k.put("s", "a", std::string(65, 'a')); },
       false,
       {},
       "Private storage key is invalid"},
      {"a character outside hexadecimal",
       [](auto& k) { k.put("s", "a", std::string(63, 'a') + "g"); },
       false,
       {},
       "Private storage key is invalid"},
      {"missing, and no key may be made", [](auto&) {}, false, {}, keychain::message(keychain::kItemNotFound)},
      {"the addition races another writer",
       [](auto& k) { k.add_status = keychain::kDuplicateItem; },
       true,
       {},
       generic},
      {"authorisation refused",
       [](auto& k) { k.find_status = keychain::kAuthFailed; },
       true,
       {},
       "macOS did not authorize access to your workspace key. Retry opening your workspace and complete the macOS "
       "Keychain prompt. Use your Mac login password, not your Google or GitHub password."},
      {"no prompt possible",
       [](auto& k) { k.find_status = keychain::kInteractionRequired; },
       true,
       {},
       "macOS could not show the Keychain prompt. Unlock your Mac, return to Orvella, then retry opening your "
       "workspace."},
      {"the store unavailable",
       [](auto& k) { k.find_status = keychain::kNotAvailable; },
       true,
       {},
       "The macOS Keychain is unavailable. Unlock your login keychain, then retry opening your workspace. Your "
       "encrypted data is unchanged."},
      {"any other status", [](auto& k) { k.find_status = -1; }, true, {}, generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keychain::FakeKeyStore store;
    c.arrange(store);
    const auto key = keychain::keychain(store, "s", "a", c.may_create);
    if (c.stored) {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(key->expose(), *c.stored);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), c.error);
      // Two different statuses mean the same to the user, that no prompt could be shown, so they
      // must share one message.
      EXPECT_EQ(keychain::message(keychain::kInteractionNotAllowed), keychain::message(keychain::kInteractionRequired));
    }
  }
}

}  // namespace
}  // namespace workspace_test
