/*
 * Checks how openers.list turns the listing of a fake desktop into named applications: which
 * entries survive, in what order, which one is marked as default, and how long an answer is kept.
 * A test first gives the FakeWorkspace its listings and icons, then calls list and compares names,
 * icons or the fake's counters. The fake and the ManualClock are shared with the object under
 * test, so a test can change the desktop or the time between two calls. The cache tests rely on
 * that, as an answer from the cache still shows the old listing.
 */
#include <gtest/gtest.h>

#include "platform/workspace/workspace_fake.hpp"
#include "src/shell/file_openers.hpp"
#include "support/crypto.hpp"

namespace {

using file_openers::OpenerApp;
using platform::workspace::FakeWorkspace;
using namespace std::chrono_literals;

class ListOpeners : public testing::Test {
 protected:
  std::shared_ptr<FakeWorkspace> desktop = std::make_shared<FakeWorkspace>();
  FakeWorkspace& workspace = *desktop;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // Must stay below desktop and clock: members are initialised in the order of their declaration,
  // and this one takes both.
  file_openers::Openers openers{desktop, clock};

  // Marks the default with a star, so one comparison covers names, order and the default flag.
  std::vector<std::string> names(const std::vector<OpenerApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name + (a.default_ ? "*" : ""));
    return out;
  }
};

TEST_F(ListOpeners, RelativePathsAreRefusedBeforeAnySystemQuery) {
  for (const std::string path : {"notes/report.pdf", "", "~/x.pdf"}) {
    const auto got = openers.list(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error(), "Application lookup requires an absolute file path.");
  }
  EXPECT_EQ(workspace.queries(), 0);
}

TEST_F(ListOpeners, DefaultFirstOthersInSystemOrderDuplicatesAndPathlessDropped) {
  // Names decide what is a duplicate: /Other/Skim.app falls to the earlier Skim, Preview appears
  // once although it is both the default and a later entry, and / has no name to show. Only the
  // last extension goes, so Foo.Bar.app becomes Foo.Bar.
  workspace.set_listing("/d/a.pdf",
                        {"/Applications/Preview.app",
                         {"/Applications/Skim.app", std::nullopt, "/Apps/Foo.Bar.app", "/Applications/Preview.app",
                          "/Other/Skim.app", "/", "/Applications/Acrobat.app"}});
  const auto got = openers.list("/d/a.pdf");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(names(*got), (std::vector<std::string>{"Preview*", "Skim", "Foo.Bar", "Acrobat"}));
}

TEST_F(ListOpeners, DefaultThatIsALaterDuplicateMarksNothing) {
  // The default is /Other/Editor.app, but the name Editor is already taken by
  // /Applications/Editor.app, and the star does not pass to an entry with another path.
  workspace.set_listing("/d/a.txt",
                        {"/Other/Editor.app", {"/Applications/Editor.app", "/Other/Editor.app", "/A/Vim.app"}});
  EXPECT_EQ(names(openers.list("/d/a.txt").value()), (std::vector<std::string>{"Editor", "Vim"}));
  workspace.set_listing("/d/b.txt", {std::nullopt, {"/A/Vim.app", "/A/Emacs.app"}});
  EXPECT_EQ(names(openers.list("/d/b.txt").value()), (std::vector<std::string>{"Vim", "Emacs"}));
  // Nothing known about the file: an empty list, not an error.
  EXPECT_TRUE(openers.list("/d/missing.xyz").value().empty());
}

TEST_F(ListOpeners, CachedForLessThanSixtySeconds) {
  workspace.set_listing("/d/a.pdf", {"/A/One.app", {"/A/One.app", "/A/Two.app"}});
  const auto first = openers.list("/d/a.pdf").value();
  const int queries = workspace.queries();

  // The desktop changes its mind; within 60 s the first answer stands.
  workspace.set_listing("/d/a.pdf", {"/A/Two.app", {"/A/One.app", "/A/Two.app"}});
  clock->advance(59s + 999ms);
  EXPECT_EQ(openers.list("/d/a.pdf").value(), first);
  EXPECT_EQ(workspace.queries(), queries);
  // Another spelling of the same file is an entry of its own.
  EXPECT_EQ(names(openers.list("/d//a.pdf").value()), (std::vector<std::string>{}));

  // 59.999 s plus 1 ms is exactly 60 s, an age at which the entry no longer counts.
  clock->advance(1ms);
  EXPECT_EQ(names(openers.list("/d/a.pdf").value()), (std::vector<std::string>{"Two*", "One"}));
}

TEST_F(ListOpeners, AFullCacheIsEmptiedBeforeTheNextInsert) {
  workspace.set_listing("/f/0", {std::nullopt, {"/A/Old.app"}});
  // Paths without a listing give empty answers, and these take up places in the cache too.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(openers.list("/f/" + std::to_string(i)).has_value());
  // All 128 are still served from the cache.
  workspace.set_listing("/f/0", {std::nullopt, {"/A/New.app"}});
  EXPECT_EQ(names(openers.list("/f/0").value()), (std::vector<std::string>{"Old"}));

  const int before = workspace.queries();
  ASSERT_TRUE(openers.list("/f/128").has_value());  // the 129th path empties the cache first
  EXPECT_EQ(names(openers.list("/f/0").value()), (std::vector<std::string>{"New"}));
  EXPECT_GT(workspace.queries(), before + 2);
}

TEST_F(ListOpeners, IconsAreDataUrlsNullWhenMissingOrOver16KiB) {
  const std::string small(16384, 'p');
  // The limit applies to the raw bytes and includes 16384; base64 turns those into 21848
  // characters.
  const std::string big(16385, 'p');
  workspace.set_icon("/A/Small.app", small);
  workspace.set_icon("/A/Big.app", big);
  workspace.set_listing("/d/a", {std::nullopt, {"/A/Small.app", "/A/Big.app", "/A/None.app"}});
  const auto apps = openers.list("/d/a").value();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].icon, "data:image/png;base64," + support::crypto::base64_encode(small));
  EXPECT_EQ(apps[1].icon, std::nullopt);
  EXPECT_EQ(apps[2].icon, std::nullopt);

  // A made icon is drawn once; a failed one is tried again on the next fresh listing.
  workspace.set_listing("/d/b", {std::nullopt, {"/A/Small.app", "/A/Big.app"}});
  ASSERT_TRUE(openers.list("/d/b").has_value());
  EXPECT_EQ(workspace.icon_requests("/A/Small.app"), 1);
  EXPECT_EQ(workspace.icon_requests("/A/Big.app"), 2);
}

TEST(OpenerAppJson, KeysInOrderWithNullIcon) {
  const support::json::OrderedJson j = OpenerApp{"Preview", std::nullopt, true};
  EXPECT_EQ(j.dump(), R"({"name":"Preview","icon":null,"default":true})");
  EXPECT_EQ(file_openers::lookup_failed("cancelled"), "Application lookup failed: cancelled");
}

}  // namespace
