// The per-account dictation store on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "src/dictation/dictation_store.hpp"
#include "support/crypto.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dictation_engine::DictationStore;
using dictation_engine::Json;

// Uses lstat, so a link would be reported itself and not what it points to. The mask keeps the
// nine permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// checks that the file is there.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held but creates no folders, which is why tests make the account folder
// first. The bytes are flushed when the stream closes on return.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The record of a saved recording `n` (its id ends in n), valid.
Json record(int n) {
  // The fixed part is 24 characters and the number is padded to 12, so an id has 36 and fits with
  // its terminator. record(7) ends in 000000000007, and a larger n also means a later "created".
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return {{"id", id},         {"created", 1.5e12 + n}, {"text", "hello"}, {"duration", 1.0},
          {"bytes", 100},     {"locale", "en-US"},     {"processing", "onDevice"}};
}

// Just the RIFF and WAVE marks are real; the length field and everything after the first 12 bytes
// are filler. wav(44) is the size of a bare header, and wav(45) has one byte of sound.
std::string wav(std::size_t size) {
  std::string bytes = "RIFF0000WAVE";
  bytes.resize(size, 'x');
  return bytes;
}

class DictationStoreOnDisk : public ::testing::Test {
 protected:
  DictationStore open(std::string_view account = "student") {
    auto store = DictationStore::open(root, account, nullptr);
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
  }
  test_support::ScratchDir dir;
  // Built from `dir`, so it must stay declared after it. The folder itself does not exist until a
  // test or a save creates it.
  fs::path root = dir / "dictation";
};

TEST_F(DictationStoreOnDisk, SavedPreferencesLiveInTheHashedAccountFolderOwnerOnly) {
  auto store = open("student");
  EXPECT_FALSE(fs::exists(root)) << "opening creates nothing";
  const auto defaults = store.preferences().value();
  auto next = defaults;
  next.locale = "fr-FR";
  next.dictionary = {"zeta", "alpha"};
  // A save names the revision of the preferences it means to replace. Nothing is stored yet, so
  // that is the revision of the defaults.
  ASSERT_TRUE(store.save(next, DictationStore::revision(defaults)));
  const auto folder = root / support::crypto::sha256_hex("student");
  EXPECT_EQ(store.root(), folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(folder / "preferences.json"), 0600u);
  // The keys are sorted, but the dictionary keeps the order it was given: "zeta" before "alpha".
  EXPECT_EQ(contents(folder / "preferences.json"),
            R"({"dictionary":["zeta","alpha"],"hold":"none","locale":"fr-FR","processing":"onDevice",)"
            R"("saveRecent":false,"toggle":"none"})");
  EXPECT_EQ(store.preferences().value().locale, "fr-FR");
  // The stored preferences are now `next`, so the revision of the defaults is out of date and the
  // save is refused, even though it would write the same values.
  EXPECT_EQ(store.save(next, DictationStore::revision(defaults)).error(), dictation_engine::kSettingsChanged);
  EXPECT_TRUE(store.save(next, DictationStore::revision(next))) << "unchanged preferences keep their revision";
}

TEST_F(DictationStoreOnDisk, TheIndexIsCheckedWholeOnEveryRead) {
  auto store = open();
  const auto folder = store.root();
  // No WAV files are put beside the index, so the valid cases also show that listing records does
  // not need the recordings to be there.
  fs::create_directories(folder);
  Json twenty = Json::array(), twenty_one = Json::array();
  for (int i = 0; i < 21; ++i) {
    if (i < 20) twenty.push_back(record(i));
    twenty_one.push_back(record(i));
  }
  // Changes one field in a copy of a valid record and wraps it as a one-entry index, so that field
  // alone can be the reason for a refusal.
  auto with = [](Json r, const char* key, Json value) {
    r[key] = value;
    return Json::array({r});
  };
  struct Case {
    const char* name;
    Json index;
    bool valid;
  };
  // The limits are tried from both sides: 20 records pass and 21 do not, a duration of 61 passes
  // and 61.5 does not, 16,777,216 bytes pass and one more does not. 44 bytes would be a WAV header
  // without sound. One bad entry makes the whole index invalid.
  const Case cases[] = {
      {"20 records", twenty, true},
      {"21 records", twenty_one, false},
      {"a repeated id", Json::array({record(1), record(1)}), false},
      {"an upper-case id", with(record(1), "id", "00000000-0000-4000-8000-00000000000A"), false},
      {"created 0", with(record(1), "created", 0), false},
      {"duration 61", with(record(1), "duration", 61), true},
      {"duration 61.5", with(record(1), "duration", 61.5), false},
      {"44 bytes", with(record(1), "bytes", 44), false},
      {"16 MiB", with(record(1), "bytes", 16'777'216), true},
      {"16 MiB and one", with(record(1), "bytes", 16'777'217), false},
      {"an empty text", with(record(1), "text", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(folder / "recordings.json", c.index.dump());
    const auto records = store.records();
    if (c.valid)
      EXPECT_TRUE(records) << records.error();
    else
      EXPECT_EQ(records ? std::string("valid") : records.error(), dictation_engine::kIndexInvalid);
  }
}

TEST_F(DictationStoreOnDisk, LinksAndOversizedFilesAreRefused) {
  // Opened before the link is planted, so the refusals from this same store below show that the
  // folder is checked again at each use and not just on opening.
  auto store = open();
  const auto folder = store.root();
  fs::create_directories(root);
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", folder);
  EXPECT_EQ(DictationStore::open(root, "student", nullptr).error(), dictation_engine::kDirectoryUnavailable);
  EXPECT_EQ(store.preferences().error(), dictation_engine::kDirectoryUnavailable);
  EXPECT_EQ(store.remove(std::nullopt).error(), dictation_engine::kDirectoryUnavailable);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "nothing written through the link";
  // Removes the link itself and leaves its target, so a real folder can take its place.
  fs::remove(folder);

  fs::create_directories(folder);
  put(folder / "preferences.json", std::string(24'001, ' '));
  EXPECT_EQ(store.preferences().error(), dictation_engine::kFileInvalid);
  // 23,998 spaces and two braces make exactly 24,000 bytes, the largest size that is still read.
  // Any error here has to be a different one from the refusal by size.
  put(folder / "preferences.json", std::string(23'998, ' ') + "{}");
  EXPECT_NE(store.preferences().error(), dictation_engine::kFileInvalid) << "24,000 bytes are read (and not decoded)";
  fs::remove(folder / "preferences.json");
  fs::create_symlink(dir / "elsewhere" / "p.json", folder / "preferences.json");
  // Gives the link a small file to lead to, so it is refused for being a link and not for size or
  // a missing target.
  put(dir / "elsewhere" / "p.json", "{}");
  EXPECT_EQ(store.preferences().error(), dictation_engine::kFileInvalid);
}

// Folders already at the store's places are its own only when they are this
// user's: those are made exactly owner-only, another user's is refused as
// changing its mode always was, and left as it was.
TEST_F(DictationStoreOnDisk, FoldersAlreadyThereAreMadeOwnerOnlyUnlessAnotherUsers) {
  struct Case {
    const char* name;
    bool account_folder;  // the hashed account folder, else the dictation folder above it
    unsigned mode;
    bool another_user;
  };
  const Case cases[] = {
      {"a dictation folder others may enter", false, 0755, false},
      {"an account folder others may enter", true, 0755, false},
      {"an account folder its owner cannot write", true, 0500, false},
      {"another user's dictation folder", false, 0755, true},
      {"another user's account folder", true, 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_user && ::geteuid() != 0) continue;  // giving a folder away needs root
    fs::remove_all(root);
    // Opening creates nothing, so the folder under test can still be made below with the mode and
    // owner of the case.
    auto store = open();
    const auto at = c.account_folder ? store.root() : root;
    fs::create_directories(at);
    // Set explicitly, because the mode that create_directories gives depends on the process's
    // umask.
    ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
    if (c.another_user) {
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    }
    // Reading the defaults must succeed in every case, another user's folder included; it is the
    // save that has to refuse.
    const auto defaults = store.preferences().value();
    auto next = defaults;
    next.locale = "fr-FR";
    const auto saved = store.save(next, DictationStore::revision(defaults));
    if (c.another_user) {
      // These cases run as root, which may normally change the mode of anyone's folder. The
      // refusal therefore has to come from the store comparing owners, not from a failing chmod.
      EXPECT_EQ(saved ? std::string("saved") : saved.error(), "Operation not permitted");
      EXPECT_EQ(mode_of(at), c.mode);
      EXPECT_FALSE(fs::exists(store.root() / "preferences.json"));
    } else {
      EXPECT_TRUE(saved) << saved.error();
      // Holds for 0755 and 0500 alike: the mode is set to exactly 0700, which both takes rights
      // from others and gives the owner back the right to write.
      EXPECT_EQ(mode_of(at), 0700u);
      EXPECT_EQ(store.preferences().value().locale, "fr-FR");
    }
  }
}

TEST_F(DictationStoreOnDisk, RecordingsAreListedPlayedRemovedAndClearedBesideUnrelatedFiles) {
  auto store = open();
  const auto folder = store.root();
  fs::create_directories(folder);
  // Two recordings are listed, but a WAV file is written for the first one only.
  put(folder / "recordings.json", Json::array({record(1), record(2)}).dump());
  const auto one = record(1).at("id").get<std::string>(), two = record(2).at("id").get<std::string>();
  put(folder / (one + ".wav"), wav(100));
  EXPECT_EQ(store.audio(one).value(), wav(100));
  EXPECT_EQ(store.audio(two).error(), dictation_engine::kRecordingGone) << "its WAV file is missing";
  EXPECT_EQ(store.audio("nothing").error(), dictation_engine::kRecordingGone);
  ASSERT_TRUE(store.remove(two)) << "an entry whose file is gone is dropped";
  EXPECT_EQ(store.records().value().size(), 1u);

  // Names that clearing must leave alone. The last has a valid UUID but the wrong extension, so
  // neither part of a name is enough by itself.
  const std::string unrelated[] = {"notes.txt", "not-a-uuid.wav", "00000000-0000-4000-8000-000000000009.txt"};
  for (const auto& name : unrelated) put(folder / name, "x");
  // This and the next two are leftovers under the store's own temporary names. Clearing has to
  // remove them although no index entry mentions them.
  put(folder / ".pending-00000000-0000-4000-8000-000000000007.wav", "x");
  put(folder / ".write-00000000-0000-4000-8000-000000000008", "x");
  put(folder / ".recordings.json.0123456789ab.tmp", "[");
  // With the index unreadable, the recordings cannot be found through it, so the WAV file checked
  // below has to be recognised by its name.
  put(folder / "recordings.json", "not json");
  ASSERT_TRUE(store.remove(std::nullopt)) << "clearing works on an invalid index";
  EXPECT_EQ(contents(folder / "recordings.json"), "[]");
  EXPECT_EQ(mode_of(folder / "recordings.json"), 0600u);
  for (const auto& name : unrelated) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_FALSE(fs::exists(folder / (one + ".wav")));
  EXPECT_FALSE(fs::exists(folder / ".pending-00000000-0000-4000-8000-000000000007.wav"));
  EXPECT_FALSE(fs::exists(folder / ".write-00000000-0000-4000-8000-000000000008"));
  EXPECT_FALSE(fs::exists(folder / ".recordings.json.0123456789ab.tmp")) << "an interrupted write's leftover";
}

// A recording is played only when it is the store's own: a file of one name
// that begins as a WAV file does. Anything else planted under a listed
// recording's name is refused, and another file it names is never read.
TEST_F(DictationStoreOnDisk, OnlyARecordingOfOneNameWithAWavHeaderIsPlayed) {
  auto store = open();
  const auto folder = store.root();
  // One listed recording serves all the cases. What changes is the file planted under its name, so
  // the index cannot be the cause of a refusal.
  fs::create_directories(folder);
  put(folder / "recordings.json", Json::array({record(1)}).dump());
  const auto wav_file = folder / (record(1).at("id").get<std::string>() + ".wav");
  const std::string invalid(dictation_engine::kFileInvalid);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string expected;  // the bytes played, or the error
  };
  // Each refused file differs from a good one in one respect. The hard link has valid contents but
  // a second name, the AVI file has the same 100 bytes in length with another mark at offset 8,
  // and the last is 44 bytes with no sound after the header.
  const Case cases[] = {
      {"a recording", [&] { put(wav_file, wav(100)); }, wav(100)},
      {"a second name of a file elsewhere",
       [&] {
         put(dir / "elsewhere.wav", wav(100));
         fs::create_hard_link(dir / "elsewhere.wav", wav_file);
       },
       invalid},
      {"a file that is no WAV file", [&] { put(wav_file, std::string(100, 'x')); }, invalid},
      {"a RIFF file of another kind", [&] { put(wav_file, "RIFF0000AVI " + std::string(88, 'x')); }, invalid},
      {"a header alone", [&] { put(wav_file, wav(44)); }, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old name has to go first: a hard link cannot be created over an existing file, and
    // writing to a name still linked would change the file elsewhere too.
    fs::remove(wav_file);
    fs::remove(dir / "elsewhere.wav");
    c.plant();
    const auto played = store.audio(record(1).at("id").get<std::string>());
    EXPECT_EQ(played ? *played : played.error(), c.expected);
  }
}

TEST_F(DictationStoreOnDisk, AppendKeepsTheNewestTwenty) {
  auto store = open();
  const auto folder = store.root();
  fs::create_directories(folder);
  Json twenty = Json::array();
  // Fills the index to its limit with record 0 first and record 19 last, and gives each a WAV file
  // so that the removal of the dropped one can be seen.
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(record(i));
    put(folder / (record(i).at("id").get<std::string>() + ".wav"), wav(100));
  }
  put(folder / "recordings.json", twenty.dump());
  auto preferences = store.preferences().value();
  const std::string token = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
  const auto pending = store.temporary(token).value();
  EXPECT_EQ(mode_of(pending), 0600u);
  // 45 bytes is the smallest size that counts as a recording, one more than the header.
  put(pending, wav(45));
  // The default preferences have saving off, so the append is refused. The pending file must
  // survive that, because the next append uses it again.
  EXPECT_EQ(store.append(pending, token, "hi", 1.0, preferences).error(), dictation_engine::kInvalidWav)
      << "saveRecent off";
  preferences.save_recent = true;
  // The id returned is the token in lower case, and it names the saved recording from here on.
  ASSERT_EQ(store.append(pending, token, "hi", 1.0, preferences).value(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  const auto records = store.records().value();
  ASSERT_EQ(records.size(), 20u);
  EXPECT_EQ(records.front().id, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(records.front().bytes, 45);
  // The entry at the end of the list is the one dropped. Record 19 has the latest "created" of the
  // old twenty, so it is position and not time that decides, and its WAV file goes with it.
  EXPECT_FALSE(fs::exists(folder / (record(19).at("id").get<std::string>() + ".wav")));
  EXPECT_FALSE(fs::exists(pending));
  // A file with two names is refused by audio(), so this succeeds only if the pending name is
  // really gone and not left as a second link.
  EXPECT_EQ(store.audio(records.front().id).value(), wav(45)) << "the saved recording has one name again";
}

}  // namespace
