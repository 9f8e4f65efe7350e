/*
 * Checks how the workspace location is chosen from the profiles on disk and the saved preference,
 * and how a new choice is saved. `Profiles` builds two sibling application folders in a scratch
 * directory, and `preference` produces the exact JSON that is put on disk or expected back. Tests
 * arrange these files first, then call `inspect` for a plan or `save` for a changed preference.
 * Refusals are compared by their full message, and the preference's bytes are compared before and
 * after.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "src/workspace/private_storage_location.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/workspace/stand_in.hpp"

namespace workspace_test {
namespace {

namespace location = private_storage_location;
using location::Choice;
using location::Selection;

constexpr std::string_view kFixed = "edu.orvella.desk";
// An account name has to be 64 hexadecimal characters; the refusal rows below try 63, 65 and a
// trailing "z".
const std::string kName(64, 'a');

// A scratch installation with a current and a previous application folder. The paths are built
// from one another, so the members must stay in this order: `scratch` first, `preference` last.
struct Profiles {
  test_support::ScratchDir scratch;
  fs::path current = scratch / "edu.orvella.desk";
  fs::path previous = scratch / "edu.orvella.desk.local";
  fs::path selections = current / "private" / "selections";
  fs::path preference = selections / (kName + ".json");

  // An account profile in `dir` (its image folder).
  void profile(const fs::path& dir) const {
    fs::create_directories(dir / "private" / kName / "data.sparsebundle");
    // Set explicitly, because directories created under a usual umask are open to group and
    // others, and a profile with loose directory permissions can be refused.
    for (const auto& d : {dir, dir / "private", dir / "private" / kName}) fs::permissions(d, fs::perms::owner_all);
  }
  void write_preference(const std::string& body,
                        fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    fs::create_directories(selections);
    for (const auto& d : {current, current / "private", selections}) fs::permissions(d, fs::perms::owner_all);
    // Starting from a new file keeps the mode or links of an earlier one from carrying over into
    // this write.
    fs::remove(preference);
    std::ofstream(preference) << body;
    fs::permissions(preference, perms);
  }
  // The folder's name is taken from `identifier`, so the two agree by default. Passing another
  // identifier asks the question from the viewpoint of a different build, while the final kFixed
  // stays the same.
  support::Result<location::Plan> inspect(Selection s = Selection::saved(), std::string_view identifier = kFixed,
                                          std::string name = kName) const {
    return location::inspect(current.parent_path() / std::string(identifier), identifier, name, s, kFixed);
  }
  // Saves for the current folder and its own identifier only; the choice is the one thing that
  // varies.
  support::Result<location::Plan> save(Selection s) const { return location::save(current, kFixed, kName, s, kFixed); }
};

// `selected` is inserted as raw JSON, so a caller passes null bare and a name with its quotes, as
// in R"("previous")". Key order and the absence of spaces matter, because the file that `save`
// writes is compared with this text byte for byte.
std::string preference(std::string selected, bool legacy = true, std::string identity = std::string(kFixed)) {
  return R"({"version":1,"account":")" + kName + R"(","identity":")" + identity + R"(","selected":)" + selected +
         R"(,"currentLegacyImport":)" + (legacy ? "true" : "false") + "}";
}

TEST(WorkspaceLocation, PlansFollowTheProfilesAndTheSavedChoice) {
  struct Case {
    const char* what;
    std::function<void(Profiles&)> arrange;
    // Empty when the plan holds no decision yet, as in the row with a previous profile and a
    // preference of null.
    std::optional<Choice> choice;
    bool previous, current_exists, legacy;
  };
  // The last two rows both save the legacy flag as false. With no choice made the plan reports
  // false, but with the previous workspace chosen it must report true, so the saved flag is not
  // applied to that choice.
  const Case cases[] = {
      {"nothing yet", [](Profiles&) {}, Choice::current, false, false, false},
      {"a current profile without preference", [](Profiles& p) { p.profile(p.current); }, Choice::current, false, true,
       true},
      {"a previous profile, no choice saved",
       [](Profiles& p) {
         p.profile(p.previous);
         p.write_preference(preference("null", false));
       },
       std::nullopt, true, false, false},
      {"the previous one chosen takes its own legacy flag",
       [](Profiles& p) {
         p.profile(p.previous);
         p.write_preference(preference(R"("previous")", false));
       },
       Choice::previous, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profiles p;
    c.arrange(p);
    const auto plan = p.inspect();
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->choice, c.choice);
    EXPECT_EQ(plan->previous.has_value(), c.previous);
    if (plan->previous) {
      // The previous folder is reported with its own identifier, not with that of the build that
      // asks.
      EXPECT_EQ(plan->previous->path, p.previous);
      EXPECT_EQ(plan->previous->identifier, "edu.orvella.desk.local");
    }
    EXPECT_EQ(plan->current_exists, c.current_exists);
    EXPECT_EQ(plan->current_legacy_import, c.legacy);
  }
  // The other build sees this build's folder as its previous one.
  Profiles p;
  p.profile(p.current);
  // The ".local" folder does not exist here. The relation works in both directions: seen from that
  // build, the folder named by kFixed is the previous one.
  const auto from_local = p.inspect(Selection::saved(), "edu.orvella.desk.local");
  ASSERT_TRUE(from_local.has_value()) << from_local.error();
  ASSERT_TRUE(from_local->previous);
  EXPECT_EQ(from_local->previous->path, p.current);
  const auto other = p.inspect(Selection::saved(), "edu.orvella.other");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(other->previous) << "an unknown identifier has no previous folder";
}

// Each row must be refused by `inspect` and by `save`, and the preference must read the same
// afterwards.
TEST(WorkspaceLocation, UnsafeOrForeignPreferencesAreRefusedAndNothingChanges) {
  const std::string unsafe_contents = "Workspace preferences have unsafe ownership or contents; no data was changed";
  const std::string unsafe_mode = "Workspace preferences have unsafe permissions or links; no data was changed";
  const std::string invalid = "Workspace preferences are invalid; no data was changed";
  struct Case {
    const char* what;
    std::function<void(Profiles&)> arrange;
    std::string message;
    // Only the first three rows set a name of their own; the others keep the valid one and fail
    // because of what `arrange` does.
    std::string name = kName;
  };
  // Most rows start from a valid preference and spoil one property, so that the message can be
  // tied to that property. The size row adds 4097 spaces, which JSON permits after the closing
  // brace, so only the length can be at fault.
  const Case cases[] = {
      {"63 characters", [](Profiles&) {}, "Private account path is invalid", std::string(63, 'a')},
      {"65 characters", [](Profiles&) {}, "Private account path is invalid", std::string(65, 'a')},
      {"not hexadecimal", [](Profiles&) {}, "Private account path is invalid", std::string(63, 'a') + "z"},
      {"a link",
       [](Profiles& p) {
         p.write_preference(preference("null"));
         // The link's target is a complete, valid preference with mode 0600; being reached through
         // a link is enough for a refusal.
         fs::rename(p.preference, p.selections / "real.json");
         fs::create_symlink(p.selections / "real.json", p.preference);
       },
       "Workspace preferences cannot be safely read; no data was changed"},
      {"two links",
       [](Profiles& p) {
         p.write_preference(preference("null"));
         fs::create_hard_link(p.preference, p.selections / "second.json");
       },
       unsafe_mode},
      {"mode 0644",
       [](Profiles& p) {
         p.write_preference(preference("null"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                    fs::perms::others_read);
       },
       unsafe_mode},
      {"more than 4096 bytes", [](Profiles& p) { p.write_preference(preference("null") + std::string(4097, ' ')); },
       unsafe_contents},
      {"an extra key",
       [](Profiles& p) {
         auto body = preference("null");
         // Inserting at size minus one puts the new key just before the closing brace, so the text
         // stays valid JSON.
         body.insert(body.size() - 1, R"(,"extra":1)");
         p.write_preference(body);
       },
       invalid},
      {"version 2",
       [](Profiles& p) {
         auto body = preference("null");
         // The first ":1," in the text is the version's, so this changes version 1 to 2 and
         // nothing else.
         body.replace(body.find(":1,"), 3, ":2,");
         p.write_preference(body);
       },
       "Workspace preferences do not belong to this account and installation"},
      {"the other build's preference",
       [](Profiles& p) { p.write_preference(preference("null", true, "edu.orvella.desk.local")); },
       "Workspace preferences do not belong to this account and installation"},
      {"a folder writable by the group",
       [](Profiles& p) {
         p.write_preference(preference("null"));
         fs::permissions(p.selections, fs::perms::owner_all | fs::perms::group_write);
       },
       "An existing private profile has unsafe directory permissions; no data was changed"},
      {"the previous one chosen but gone", [](Profiles& p) { p.write_preference(preference(R"("previous")")); },
       "The selected previous workspace is unavailable; existing data was preserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profiles p;
    c.arrange(p);
    // The marker stands for a missing file, so "still absent" and "still the same bytes" go
    // through one comparison.
    const auto before = fs::exists(p.preference) ? slurp(p.preference) : std::string("<none>");
    const auto plan = p.inspect(Selection::saved(), kFixed, c.name);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.message);
    // No row creates a previous profile, so this choice cannot be saved in any of them; what
    // counts is that the attempt leaves the file alone.
    const auto saved = location::save(p.current, kFixed, c.name, Selection::of(Choice::previous), kFixed);
    EXPECT_FALSE(saved.has_value());
    EXPECT_EQ(fs::exists(p.preference) ? slurp(p.preference) : std::string("<none>"), before);
  }
  Profiles p;
  // The folder is called "elsewhere" while the identifier is kFixed, and that mismatch alone must
  // be refused.
  EXPECT_EQ(location::inspect(p.scratch / "elsewhere", kFixed, kName, Selection::saved(), kFixed).error(),
            "Private application directory does not match this installation");
}

TEST(WorkspaceLocation, SavingWritesThePreferenceOnceAtATime) {
  Profiles p;
  // Choosing "current" before the current profile exists turns the legacy import off.
  auto plan = p.save(Selection::of(Choice::current));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(slurp(p.preference), preference(R"("current")", false));
  // The written file needs the same 0600 mode that reading demands; a preference with mode 0644 is
  // refused in the test above.
  EXPECT_EQ(fs::status(p.preference).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(plan->choice, Choice::current);

  // Undecided keeps the flag and saves null, even with the chosen previous folder gone.
  p.write_preference(preference(R"("previous")", true));
  // No previous folder exists in this test, so `inspect` would refuse the saved "previous". Going
  // back to undecided has to work all the same, or the account would be stuck with a workspace
  // that is gone.
  plan = p.save(Selection::undecided());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(slurp(p.preference), preference("null", true));
  EXPECT_FALSE(plan->choice);
  for (const auto& entry : fs::directory_iterator(p.selections)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << "no temporary file stays";
  }

  // A writer holding the lock makes a second one fail at once.
  const int held = ::open((p.selections / (kName + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description. A second open of the same file conflicts
  // with it even inside one process, so no helper process is needed.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto busy = p.save(Selection::of(Choice::current));
  ::close(held);
  // By now the descriptor is closed, so a failing assertion here cannot leave the lock held.
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "Workspace selection is already being updated");
  EXPECT_EQ(slurp(p.preference), preference("null", true)) << "the old preference stays";
}

}  // namespace
}  // namespace workspace_test
