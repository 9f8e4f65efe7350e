// The access preferences: the bundle identifier test, the file (defaults,
// limits, strict reading), updates with their refusals and normalisation, the
// updates that narrow control and so start a new control epoch, and the access
// decision.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <variant>
#include <fstream>
#include <string>
#include <vector>

#include "src/computer/control/computer_control.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"
#include "support/files.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/pipe_trap.hpp"
#include "tests/harness/stub_helper.hpp"

namespace {

using computer::AccessFeature;
using computer::policy::ComputerPreferences;
using computer::policy::identifier;

constexpr std::string_view kOwn = identity::app_identifier;

TEST(BundleIdentifier, DotSeparatedSegmentsOfLettersDigitsUnderscoreAndDashUpTo200Bytes) {
  const std::string segment(49, 'a');
  const std::string longest = segment + "." + segment + "." + segment + "." + segment + "a";  // 200 bytes
  ASSERT_EQ(longest.size(), 200u);
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"com.example.App", true},
      {"ORG.Example_1.my-app", true},
      {"a.b", true},
      {"1.2", true},
      {longest, true},
      {longest + "c", false},
      {"", false},
      {"single", false},
      {".com.example", false},
      {"com.example.", false},
      {"com..example", false},
      {".", false},
      {"com.exa mple", false},
      {"com/example.app", false},
      {"com.exämple", false},
      {"com.example\n", false},
      {"com.example:app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(identifier(c.text), c.valid) << '"' << c.text << '"';
}

TEST(BundleIdentifier, TheApplicationItselfIsItsIdentifierAndItsDesktopEntry) {
  using computer::policy::own_application;
  EXPECT_TRUE(own_application("edu.orvella.desk", kOwn));
  EXPECT_TRUE(own_application("edu.orvella.desk.desktop", kOwn));
  EXPECT_FALSE(own_application("edu.orvella.desktop", kOwn));
  EXPECT_FALSE(own_application("edu.orvella.desk.other", kOwn));
  EXPECT_FALSE(own_application("EDU.orvella.desk", kOwn));
}

ComputerPreferences prefs(bool control, bool locked, bool appshots, std::vector<std::string> apps, bool all,
                          std::uint32_t consent) {
  return {control, locked, appshots, std::move(apps), all, consent};
}

TEST(PreferenceUpdates, RefusalsAndNormalisationInRuleOrder) {
  const auto off = ComputerPreferences{};
  const auto locked_on = prefs(true, true, false, {"a.b"}, false, 1);
  std::vector<std::string> many;
  for (int i = 0; i < 128; ++i) many.push_back("app.n" + std::to_string(i));
  auto sorted = many;
  std::sort(sorted.begin(), sorted.end());
  auto too_many = many;
  too_many.push_back("app.n0");  // a duplicate still counts
  struct Case {
    const char* name;
    ComputerPreferences current;
    ComputerPreferences requested;
    std::variant<ComputerPreferences, const char*> result;
  };
  const Case cases[] = {
      {"locked use without control", off, prefs(false, true, false, {}, false, 1),
       "Enable and authorize application control before enabling Locked use"},
      {"locked use without consent", off, prefs(true, true, false, {"a.b"}, false, 0),
       "Enable and authorize application control before enabling Locked use"},
      {"locked use kept on while control goes off is cleared", locked_on, prefs(false, true, false, {}, false, 0),
       prefs(false, false, false, {}, false, 0)},
      {"locked use with authorized control", off, prefs(true, true, false, {"a.b"}, false, 1),
       prefs(true, true, false, {"a.b"}, false, 1)},
      {"129 entries", off, prefs(false, false, false, too_many, false, 0), "Choose no more than 128 applications"},
      {"128 entries", off, prefs(false, false, false, many, false, 0), prefs(false, false, false, sorted, false, 0)},
      {"own identifier", off, prefs(false, false, false, {"a.b", std::string(kOwn)}, false, 0),
       "Choose valid applications other than Orvella itself"},
      {"own desktop entry", off, prefs(false, false, false, {std::string(kOwn) + ".desktop"}, false, 0),
       "Choose valid applications other than Orvella itself"},
      {"invalid entry, even with everything off", off, prefs(false, false, false, {"nodot"}, false, 7),
       "Choose valid applications other than Orvella itself"},
      {"appshots without consent", off, prefs(false, false, true, {"a.b"}, false, 2),
       "Review and accept application access before enabling this feature"},
      {"appshots with no application", off, prefs(false, false, true, {}, false, 1),
       "Choose at least one allowed application before enabling this feature"},
      {"appshots for all applications", off, prefs(false, false, true, {}, true, 1),
       prefs(false, false, true, {}, true, 1)},
      {"list sorted by bytes without duplicates", off, prefs(true, false, false, {"b.a", "B.a", "a.z", "b.a"}, false, 1),
       prefs(true, false, false, {"B.a", "a.z", "b.a"}, false, 1)},
  };
  for (const auto& c : cases) {
    const auto got = computer::policy::update(c.current, c.requested, kOwn);
    if (const auto* message = std::get_if<const char*>(&c.result)) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *message) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, std::get<ComputerPreferences>(c.result)) << c.name;
    }
  }
}

TEST(PreferenceUpdates, OnlyTakingControlAccessAwayNarrows) {
  const auto on = prefs(true, false, false, {"a.b", "c.d"}, false, 1);
  const auto all = prefs(true, false, false, {}, true, 1);
  struct Case {
    const char* name;
    ComputerPreferences current;
    ComputerPreferences next;
    bool narrows;
  };
  const Case cases[] = {
      {"control switched off", on, prefs(false, false, false, {"a.b", "c.d"}, false, 1), true},
      {"another consent revision", on, prefs(true, false, false, {"a.b", "c.d"}, false, 2), true},
      {"one application removed", on, prefs(true, false, false, {"a.b"}, false, 1), true},
      {"all applications switched off", all, prefs(true, false, false, {"a.b"}, false, 1), true},
      {"an application added", on, prefs(true, false, false, {"a.b", "c.d", "e.f"}, false, 1), false},
      {"all applications switched on", on, prefs(true, false, false, {}, true, 1), false},
      {"the list changed under all applications", all, prefs(true, false, false, {"x.y"}, true, 1), false},
      {"only appshots changed", on, prefs(true, false, true, {"a.b", "c.d"}, false, 1), false},
      {"control switched on", prefs(false, false, false, {"a.b"}, false, 1), on, false},
      {"anything while control was off", prefs(false, false, true, {"a.b"}, false, 1),
       prefs(false, false, false, {}, false, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(computer::policy::narrows_control(c.current, c.next), c.narrows) << c.name;
}

// The preferences file of a fake application, and its control epoch.
// The stub helper confirms every decision, so only the updates move the epoch.
class PreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override { computer::control::testing::reset(); }
  void TearDown() override {
    EXPECT_TRUE(computer::control::testing::settle());
    fake_.stop();
  }
  host::App& app() { return fake_.app(); }
  std::filesystem::path file() { return app().dirs().app_data / "computer-access.json"; }
  void put(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string stored() { return support::files::read_bounded(file(), 1 << 20).value_or("<none>"); }
  std::uint64_t epoch() {
    EXPECT_TRUE(computer::control::testing::settle());
    return computer::control::status(app())->epoch;
  }
  support::Result<ComputerPreferences> update(const ComputerPreferences& requested) {
    return computer::update_preferences(app(), requested);
  }

 private:
  test_support::StubHelper helper_;
  test_support::FakeApp fake_;
};

TEST_F(PreferencesFile, WithoutAFileEverythingIsOffAndNothingIsWritten) {
  const auto read = computer::preferences_for_app(app());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, ComputerPreferences{});
  EXPECT_EQ(support::json::OrderedJson(*read).dump(),
            R"({"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],)"
            R"("allApps":false,"consentRevision":0})");
  EXPECT_EQ(computer::access(file(), kOwn, "org.example.Edit", AccessFeature::Control).error(),
            "Application access has not been authorized");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PreferencesFile, TheFileIsReadStrictlyWithinItsLimit) {
  const std::string head = R"({"allowedApps":["a.b"])";
  struct Case {
    const char* name;
    std::string text;
    std::optional<ComputerPreferences> read;  // none: kUnreadable
  };
  const Case cases[] = {
      {"some keys", R"({"appshotsEnabled":true,"consentRevision":1})", prefs(false, false, true, {}, false, 1)},
      {"positional", R"([true,false,false,["x.y"]])", prefs(true, false, false, {"x.y"}, false, 0)},
      {"used as written, unsorted", R"({"allowedApps":["z.z","a.a","z.z"]})",
       prefs(false, false, false, {"z.z", "a.a", "z.z"}, false, 0)},
      {"exactly 65536 bytes", head + std::string(65536 - head.size() - 1, ' ') + "}",
       prefs(false, false, false, {"a.b"}, false, 0)},
      {"an unknown key", R"({"controlEnabled":true,"extra":1})", std::nullopt},
      {"a repeated key", R"({"allApps":true,"allApps":false})", std::nullopt},
      {"null", R"({"allApps":null})", std::nullopt},
      {"text after the value", R"({"allApps":true} x)", std::nullopt},
      {"a revision beyond 32 bits", R"({"consentRevision":4294967296})", std::nullopt},
      {"a negative revision", R"({"consentRevision":-1})", std::nullopt},
      {"seven values", R"([false,false,false,[],false,0,1])", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    put(c.text);
    const auto read = computer::read(file());
    if (c.read) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.read) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), computer::kUnreadable) << c.name;
      EXPECT_EQ(computer::access(file(), kOwn, "a.b", AccessFeature::Control).error(), computer::kUnreadable);
      EXPECT_EQ(update(ComputerPreferences{}).error(), computer::kUnreadable) << c.name;
      EXPECT_EQ(stored(), c.text) << "an update cannot replace an unreadable file";
    }
  }
  put(head + std::string(65537 - head.size() - 1, ' ') + "}");
  EXPECT_EQ(computer::read(file()).error(), "Application access settings are invalid");
}

// Only a regular file (a link to one is followed) is read, and nothing put in
// its place holds the reader: a pipe nobody writes to is unreadable at once.
TEST_F(PreferencesFile, OnlyARegularFileIsReadAndNothingIsWaitedFor) {
  for (const auto planted : test_support::kPlanted) {
    SCOPED_TRACE(test_support::planted_name(planted));
    std::filesystem::remove_all(file());
    std::filesystem::remove_all(file().string() + ".target");
    std::optional<test_support::PipeTrap> trap;
    test_support::plant(planted, file(), R"({"allApps":true})", trap);
    const auto read = computer::read(file());
    if (planted == test_support::Planted::link_to_file) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, prefs(false, false, false, {}, true, 0));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), computer::kUnreadable);
    }
    if (trap) {
      EXPECT_FALSE(trap->sprung()) << "the reader waited at the pipe";
    }
  }
}

TEST_F(PreferencesFile, AnUpdateIsSavedOwnerOnlyAndRefusalsLeaveTheFileAlone) {
  const auto saved = update(prefs(true, false, false, {"c.d", "a.b", "c.d"}, false, 1));
  ASSERT_TRUE(saved) << saved.error();
  const auto expected = R"({"controlEnabled":true,"lockedUseEnabled":false,"appshotsEnabled":false,)"
                        R"("allowedApps":["a.b","c.d"],"allApps":false,"consentRevision":1})";
  EXPECT_EQ(stored(), expected);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600);
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();

  const ComputerPreferences refused[] = {
      prefs(true, false, false, {std::string(kOwn)}, false, 1),
      prefs(true, false, false, {}, false, 1),
      prefs(true, false, true, {"a.b"}, false, 0),
  };
  const auto before = epoch();
  for (const auto& requested : refused) {
    EXPECT_FALSE(update(requested));
    EXPECT_EQ(stored(), expected);
  }
  EXPECT_EQ(epoch(), before) << "a refused update moves no epoch";
}

TEST_F(PreferencesFile, UpdatesThatNarrowControlStartANewEpochBeforeSaving) {
  ASSERT_TRUE(update(prefs(true, false, false, {"a.b", "c.d"}, false, 1)));
  struct Step {
    const char* name;
    ComputerPreferences requested;
    bool new_epoch;
  };
  const Step steps[] = {
      {"add an application", prefs(true, false, false, {"a.b", "c.d", "e.f"}, false, 1), false},
      {"switch appshots on", prefs(true, false, true, {"a.b", "c.d", "e.f"}, false, 1), false},
      {"remove an application", prefs(true, false, true, {"a.b", "c.d"}, false, 1), true},
      {"switch all applications on", prefs(true, false, true, {"a.b"}, true, 1), false},
      {"switch control off", prefs(false, false, true, {"a.b"}, true, 1), true},
      {"switch control on", prefs(true, false, true, {"a.b"}, false, 1), false},
  };
  for (const auto& step : steps) {
    const auto before = epoch();
    const auto saved = update(step.requested);
    ASSERT_TRUE(saved) << step.name << ": " << saved.error();
    EXPECT_EQ(epoch(), before + (step.new_epoch ? 1 : 0)) << step.name;
    EXPECT_EQ(*computer::read(file()), *saved) << step.name;
  }
}

TEST_F(PreferencesFile, TheAccessDecisionInStepOrder) {
  struct Case {
    const char* name;
    ComputerPreferences stored;
    std::string bundle_id;
    AccessFeature feature;
    const char* refusal;  // nullptr: granted
  };
  const auto control = prefs(true, false, false, {"a.b"}, false, 1);
  const auto appshots = prefs(false, false, true, {"a.b"}, false, 1);
  const auto all = prefs(true, false, true, {}, true, 1);
  const Case cases[] = {
      {"listed, control", control, "a.b", AccessFeature::Control, nullptr},
      {"listed, appshots off", control, "a.b", AccessFeature::Appshots, "This computer feature is turned off"},
      {"appshots without control", appshots, "a.b", AccessFeature::Appshots, nullptr},
      {"control off", appshots, "a.b", AccessFeature::Control, "This computer feature is turned off"},
      {"not listed", control, "c.d", AccessFeature::Control, "This application is not in your allowed applications"},
      {"case differs", control, "A.b", AccessFeature::Control, "This application is not in your allowed applications"},
      {"all applications", all, "c.d", AccessFeature::Appshots, nullptr},
      {"all, yet itself", all, std::string(kOwn), AccessFeature::Control, "This application cannot be accessed"},
      {"all, yet its desktop entry", all, std::string(kOwn) + ".desktop", AccessFeature::Control,
       "This application cannot be accessed"},
      {"all, yet invalid", all, "nodot", AccessFeature::Control, "This application cannot be accessed"},
      {"not authorized", prefs(true, false, false, {"a.b"}, false, 2), "a.b", AccessFeature::Control,
       "Application access has not been authorized"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(computer::write(file(), c.stored));
    const auto decided = computer::access(file(), kOwn, c.bundle_id, c.feature);
    if (c.refusal) {
      EXPECT_EQ(decided ? std::string("granted") : decided.error(), c.refusal) << c.name;
    } else {
      EXPECT_TRUE(decided) << c.name << ": " << decided.error();
    }
  }
}

// The lock is process-wide and stays poisoned, so the poisoning runs in a child.
TEST(PreferencesLock, AnUpdateEndedAbnormallyRefusesEveryLaterUpdate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto guard = computer::PREFERENCES.lock();
          if (guard) throw std::runtime_error("the update ended abnormally");
        } catch (const std::runtime_error&) {
        }
        test_support::FakeApp fake;
        const auto refused = computer::update_preferences(fake.app(), ComputerPreferences{});
        const bool ok = !refused && refused.error() == "Application settings are temporarily unavailable" &&
                        !std::filesystem::exists(fake.app().dirs().app_data / "computer-access.json");
        fake.stop();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
