// The menu state through the page commands and the menu-bar item through its
// host seam: the caller rule, the update's refusals, pending and acknowledge,
// staleness on the manual clock, the account rule; menu choices through fake
// clicks; the refresh loop's passes, installs and tooltips.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/app/typed_events.hpp"
#include "src/commands/events.hpp"
#include "src/menubar/menu_bar.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stop_runtime.hpp"
#include "tests/harness/waits.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
namespace native = menu_bar::native;
using namespace std::chrono_literals;

// The one address the caller rule accepts. It must come together with the window label "main",
// since either one without the other is refused in the caller test below.
constexpr const char* kOwnPage = "orvella://localhost/";

// The state defaults to one the decoder accepts. A name it does not know, such as "done", makes
// the whole update fail while its arguments are decoded.
Json task_json(const std::string& id, const std::string& title, const char* state = "running") {
  return {{"id", id}, {"title", title}, {"state", state}};
}

// Passing nullopt for `fresh` leaves the key out instead of sending false or null. The update is
// still accepted then and stores `fresh` as false.
Json update_of(Json tasks, const char* language = "en", std::optional<bool> fresh = true) {
  Json u = {{"language", language}, {"tasks", std::move(tasks)}};
  if (fresh) u["fresh"] = *fresh;
  return u;
}

// Runs the real command handler, events and menu state against a manual clock and a fake Computer
// Use. The refresh loop works on its own threads, so tests change the fake under its mutex, then
// wait for a visible effect before they check anything.
class MenuRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facilities = platform::fake_facilities();
    // The clock is taken out before the facilities are moved into the app. Test, app and menu
    // state then share one clock, so a single advance moves the loop's sleep and the age of the
    // rows together.
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    auto registrations = events::registrations();
    ASSERT_TRUE(registrations);
    events::mount(app(), *registrations);
    menu_bar::StateServices services;
    // The account revision the state checks its rows against. An error set by the test wins over
    // the revision. The lambda owns a share of the fake and not the fixture pointer, so a late
    // call still finds live memory.
    services.revision = [fake = fake_]() -> support::Result<std::optional<std::string>> {
      std::lock_guard lock(fake->mutex);
      if (fake->revision_error) return support::fail(*fake->revision_error);
      return fake->revision;
    };
    services.clock = clock_;
    // The fixture keeps its own share of the state, so tests can inspect it directly as well as
    // through the page commands.
    state_ = std::make_shared<menu_bar::ComputerMenuState>(std::move(services));
    app().manage_shared(state_);
    // Records each menu action event in order of arrival. The payload goes through text and back,
    // so what is kept is an independent copy in the test's own JSON type.
    app().listen("computer-menu-action", [fake = fake_](const host::Event& event) {
      std::lock_guard lock(fake->mutex);
      fake->emitted.push_back(Json::parse(event.payload.dump()));
    });
  }
  void TearDown() override { app_.stop(); }
  host::App& app() { return app_.app(); }

  // The fake Computer Use: each read counts and answers what the test set.
  native::Services fake_services() {
    native::Services s;
    s.without_screen = true;
    // Each refresh pass makes one control read, so this counter doubles as the pass counter that
    // `next_pass` waits on.
    s.control_status = [fake = fake_](host::App&) -> support::Result<native::ControlRead> {
      std::lock_guard lock(fake->mutex);
      ++fake->control_reads;
      return native::ControlRead{fake->paused, std::nullopt};
    };
    s.access = [fake = fake_](host::App&) -> support::Result<native::AccessRead> {
      return native::AccessRead{true, {"org.example.Notes"}, false, 1};
    };
    s.sharing = [fake = fake_](host::App&) -> support::Result<native::SharingRead> {
      std::lock_guard lock(fake->mutex);
      if (fake->sharing_fails) return support::fail("the helper did not answer");
      // The app name is given only while sharing is on, so the fake does not report a name without
      // a shared window.
      return native::SharingRead{fake->sharing, false, false, false,
                                 fake->sharing ? std::optional<std::string>("Notes") : std::nullopt};
    };
    s.recent = [](host::App&) -> support::Result<std::vector<native::AppPair>> {
      return std::vector<native::AppPair>{{"org.example.Notes", "Notes"}};
    };
    s.trusted = [](host::App&) { return true; };
    s.session_active = [](host::App&) { return true; };
    // Only sets the flag. The menu shows the pause once a later pass reads it back through
    // `control_status`.
    s.pause_control = [fake = fake_](host::App&) -> support::Status {
      std::lock_guard lock(fake->mutex);
      fake->paused = true;
      return support::ok();
    };
    // Refuses every time and leaves `paused` as it is, which gives the click test a service
    // failure whose text must turn up unchanged in the dialog.
    s.resume_control = [](host::App&) -> support::Status {
      return support::fail("Resume Computer Use from an unlocked desktop with Accessibility permission");
    };
    // Counts the call even when nothing is shared, so a test can detect the click without first
    // starting to share.
    s.stop_sharing = [fake = fake_](host::App&) -> support::Status {
      std::lock_guard lock(fake->mutex);
      ++fake->stops;
      fake->sharing = false;
      return support::ok();
    };
    // The mutex covers just the counter; `history_collecting` is atomic and is read without it. As
    // with the other coroutine lambdas here, the captured pointer lives in the lambda object and
    // not in the coroutine's frame, so the service must outlive its running task.
    s.history_status = [fake = fake_](host::App&) -> runtime::Task<support::Result<native::HistoryRead>> {
      {
        std::lock_guard lock(fake->mutex);
        ++fake->history_reads;
      }
      native::HistoryRead read;
      read.collecting = fake->history_collecting;
      read.accessibility = true;
      read.consent_revision = 1;
      read.preferences_consent_revision = 1;
      read.allowed_apps = true;
      co_return read;
    };
    s.history_recents = [](host::App&) -> runtime::Task<support::Result<std::vector<native::AppPair>>> {
      co_return std::vector<native::AppPair>{};
    };
    s.pause_history = [fake = fake_](host::App&) -> runtime::Task<support::Status> {
      fake->history_collecting = false;
      co_return support::ok();
    };
    s.resume_history = [fake = fake_](host::App&) -> runtime::Task<support::Status> {
      fake->history_collecting = true;
      co_return support::ok();
    };
    // The attempt is counted whether or not it is refused. The refusal is copied out inside the
    // locked block, so the mutex is free again before the coroutine returns.
    s.reopen_main = [fake = fake_](std::shared_ptr<host::App>) -> runtime::Task<support::Status> {
      std::optional<std::string> refusal;
      {
        std::lock_guard lock(fake->mutex);
        ++fake->reopens;
        refusal = fake->reopen_error;
      }
      if (refusal) co_return support::fail(*refusal);
      co_return support::ok();
    };
    s.show_dialog = [fake = fake_](host::App&, const host::MessageDialogRequest& request) {
      std::lock_guard lock(fake->mutex);
      fake->dialogs.push_back(request);
    };
    return s;
  }

  // Sets the item up and waits for the first pass to install its menu.
  void start_menu() {
    ASSERT_TRUE(native::setup(app(), fake_services()));
    // Setup returns before the first pass is done, so both signs are awaited: the item exists in
    // the app and the state holds a signature for the rendered menu.
    ASSERT_TRUE(waits::until([&] { return installed_tooltip().has_value() && rendered() != ""; }));
    // The clock may move only once the loop is asleep on it. An advance made earlier would be
    // missed, because the sleep would then be counted from the later time.
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  }

  // Gives the signature of the last rendered menu. Empty means that nothing was rendered yet or
  // that the state could not be read. It takes the state's lock, so do not call it with `mutex_`
  // held.
  std::string rendered() {
    auto r = state_->with(false, [](menu_bar::Data& d) { return d.rendered; });
    return r ? *r : "";
  }
  // No value while the item does not exist yet, which lets `start_menu` poll it from the start.
  std::optional<std::string> installed_tooltip() {
    auto item = app().status_item(menu_bar::kItemId);
    if (!item) return std::nullopt;
    return item->tooltip;
  }
  // The labels of the installed menu's Computer Use submenu.
  std::vector<std::pair<std::string, bool>> computer_entries() {
    std::vector<std::pair<std::string, bool>> out;
    auto item = app().status_item(menu_bar::kItemId);
    if (!item) return out;
    // The submenu is the second top-level entry. A change in the order of the top-level menu has
    // to be followed here and in the wake-up test, which finds the first task at index 4.
    for (const auto& e : item->menu.at(1).children) out.emplace_back(e.label, e.enabled);
    return out;
  }
  // One more pass: the clock moves by `by`, and the test waits until the
  // loop sleeps again.
  void next_pass(std::chrono::nanoseconds by = 2s) {
    // The count is taken before the clock moves. Taken afterwards, it could already include the
    // new pass, and the wait below would look for a pass that does not come.
    const int reads = [&] {
      std::lock_guard lock(mutex_);
      return control_reads;
    }();
    clock_->advance(by);
    // A higher count shows that the pass has begun, not that it is finished. The wait for a
    // sleeper after it covers the rest of the pass, including any install.
    ASSERT_TRUE(waits::until([&] {
      std::lock_guard lock(mutex_);
      return control_reads > reads;
    }));
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  }
  // Adds the prefix that marks an id as the menu's own, so "open" arrives as "orvella-menu-open".
  // The event goes in directly by id, without looking at whether the entry is enabled.
  void click(const std::string& id) { app().status_menu_event("orvella-menu-" + id); }

  // What the fake Computer Use and the listeners share with the test body. The
  // menu's passes hold it, so one still running after the test ends (a wake-up
  // the last click gave) touches live memory.
  struct Fake {
    // Guards every field below except the atomic one. A refresh pass may take it while holding the
    // state's lock, so a test must not enter the state while holding this mutex.
    std::mutex mutex;
    // Stands for the signed-in account. Changing the text, as from "store:1" to "store:2", is what
    // counts as a new account.
    std::optional<std::string> revision = "store:1";
    std::optional<std::string> revision_error;
    std::optional<std::string> reopen_error;
    bool paused = false;
    bool sharing = false;
    bool sharing_fails = false;
    // Atomic because the history coroutines and the waiting test use it without the mutex.
    std::atomic<bool> history_collecting = false;
    int control_reads = 0;
    int history_reads = 0;
    int stops = 0;
    int reopens = 0;
    std::vector<Json> emitted;
    std::vector<host::MessageDialogRequest> dialogs;
  };

  FakeApp app_;
  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<menu_bar::ComputerMenuState> state_;
  std::shared_ptr<Fake> fake_ = std::make_shared<Fake>();
  // Short names for the fake's fields. Members are initialised in the order they are declared, so
  // `fake_` has to stay above these references, and it must not be pointed at another object
  // later, as they would still refer to the old one.
  std::mutex& mutex_ = fake_->mutex;
  std::optional<std::string>& revision = fake_->revision;
  std::optional<std::string>& revision_error = fake_->revision_error;
  std::optional<std::string>& reopen_error = fake_->reopen_error;
  bool& paused = fake_->paused;
  bool& sharing = fake_->sharing;
  bool& sharing_fails = fake_->sharing_fails;
  std::atomic<bool>& history_collecting = fake_->history_collecting;
  int& control_reads = fake_->control_reads;
  int& history_reads = fake_->history_reads;
  int& stops = fake_->stops;
  int& reopens = fake_->reopens;
  std::vector<Json>& emitted = fake_->emitted;
  std::vector<host::MessageDialogRequest>& dialogs = fake_->dialogs;
};

// Runs three commands for each of four callers. Label and address are varied separately, so a
// check of just one of them would let a wrong caller through and fail the test.
TEST_F(MenuRuntime, OnlyTheMainWindowsOwnPageReachesTheState) {
  struct Caller {
    std::string label;
    std::string url;
    bool answered;
  };
  // A second window stays open throughout, so destroying a case's page does not leave the app
  // without windows.
  auto keeper = FakePage::open(app(), "settings", kOwnPage);
  for (const auto& c : std::vector<Caller>{{"main", kOwnPage, true},
                                           {"main-2", kOwnPage, false},
                                           {"main", "https://example.org/", false},
                                           {"main", "not a url", false}}) {
    SCOPED_TRACE(c.label + " " + c.url);
    auto page = FakePage::open(app(), c.label, c.url);
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"computer_menu_update", {{"input", update_of(Json::array())}}},
             {"computer_menu_pending", Json::object()},
             {"computer_menu_ack", {{"id", "x"}}}}) {
      SCOPED_TRACE(command);
      const auto reply = page.call(command, args);
      EXPECT_EQ(reply.ok, c.answered) << reply.error_text();
      if (!c.answered) {
        // Two texts are allowed, as a caller may be turned down for being the wrong page or
        // because its address cannot be verified. The test does not fix which case gets which.
        EXPECT_TRUE(reply.error_text() == "Computer access is available only from the main Orvella app" ||
                    reply.error_text() == "Could not verify the requesting app")
            << reply.error_text();
      }
    }
    // Three of the cases reuse the label "main", so the window has to be gone before the next case
    // opens its own.
    page.window()->destroy();
    app_.sync();
  }
}

// The caller comes first: a page other than the main one hears the caller
// rule's text even while the menu state is not there.
TEST(MenuCommands, TheCallerIsCheckedBeforeTheMenuStateIsLookedUp) {
  // Only the command handler is installed and no menu state is managed. The main page passes the
  // caller check and so reaches the missing state, while the further page is stopped before that.
  FakeApp app;
  app.app().set_command_handler(commands::make_command_builder());
  auto main = FakePage::open(app.app(), "main", kOwnPage);
  auto further = FakePage::open(app.app(), "main-2", kOwnPage);
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, Json>>{{"computer_menu_update", {{"input", update_of(Json::array())}}},
                                                 {"computer_menu_pending", Json::object()},
                                                 {"computer_menu_ack", {{"id", "x"}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(further.call(command, args).error_text(), "Computer access is available only from the main Orvella app");
    EXPECT_EQ(main.call(command, args).error_text(), "Menu state is unavailable");
  }
}

// All cases share one state, so a refusal is compared with what the last accepted case stored. The
// nine-task update, for example, must leave the eight rows of the case before it in place.
TEST_F(MenuRuntime, TheUpdateRefusalsLeaveTheStateAsItWas) {
  auto page = FakePage::open(app(), "main", kOwnPage);
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(task_json("t" + std::to_string(i), "Task"));
  Json nine = eight;
  nine.push_back(task_json("t8", "Task"));
  struct Case {
    const char* name;
    Json tasks;
    std::string refusal;  // empty: accepted
  };
  // Limits are tested on both sides: eight and nine tasks, 160 and 161 bytes of id. In the case
  // with a bad id and a bad title on the same task, the id's text must come back, so ids are
  // checked first. A title made of control and direction marks counts as empty.
  const std::vector<Case> cases = {
      {"eight tasks", eight, ""},
      {"nine tasks", nine, "Show no more than eight recent tasks"},
      {"an id of 160 bytes", Json::array({task_json(std::string(160, 'a'), "T")}), ""},
      {"an id of 161 bytes", Json::array({task_json(std::string(161, 'a'), "T")}),
       "The menu contains an invalid or duplicate task"},
      {"an empty id", Json::array({task_json("", "T")}), "The menu contains an invalid or duplicate task"},
      {"a full stop", Json::array({task_json("a.b", "T")}), "The menu contains an invalid or duplicate task"},
      {"a repeated id", Json::array({task_json("a", "T"), task_json("a", "U")}),
       "The menu contains an invalid or duplicate task"},
      {"a bad id before a bad title", Json::array({task_json("ok", "T"), task_json("b.d", "\u202A")}),
       "The menu contains an invalid or duplicate task"},
      {"a title of controls only", Json::array({task_json("c", "\u0001\u202E\u2066")}), "A menu task needs a title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda returns a copy, so `before` keeps the old value whatever the command does to the
    // state.
    auto before = state_->with(false, [](menu_bar::Data& d) { return d.update; });
    const auto reply = page.call("computer_menu_update", {{"input", update_of(c.tasks)}});
    auto after = state_->with(false, [](menu_bar::Data& d) { return d.update; });
    if (c.refusal.empty()) {
      EXPECT_TRUE(reply.ok) << reply.error_text();
      EXPECT_EQ(after->tasks.size(), c.tasks.size());
    } else {
      EXPECT_EQ(reply.error_text(), c.refusal);
      EXPECT_EQ(*after, *before);
    }
  }
  // Languages and the stored titles.
  for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
           {"EN", "en"}, {"fr", "en"}, {"zht", "zht"}, {"zh", "zh"}}) {
    // The title is cut before it is trimmed: 5 spaces and 80 letters make 85 characters, the cut
    // leaves 80, and trimming the spaces leaves 75 letters. Trimming first would have kept all 80.
    // The language is lowercased, and one the menu does not know falls back to "en".
    ASSERT_TRUE(page.call("computer_menu_update",
                          {{"input", update_of(Json::array({task_json("t", "     " + std::string(80, 'x'))}),
                                               given.c_str(), std::nullopt)}})
                    .ok);
    auto after = state_->with(false, [](menu_bar::Data& d) { return d.update; });
    EXPECT_EQ(after->language, stored);
    EXPECT_EQ(after->tasks.at(0).title, std::string(75, 'x'));
    EXPECT_EQ(after->fresh, false);
  }
  // Keys the records do not define are refused while decoding.
  Json extra = update_of(Json::array());
  // Four inputs that fail in decoding: an extra key at the top, an extra key inside a task, an
  // unknown state and a missing task list. The error names the argument, unlike the menu's own
  // refusals above.
  extra["more"] = 1;
  Json task_extra = update_of(Json::array({task_json("t", "T")}));
  task_extra["tasks"][0]["more"] = 1;
  Json bad_state = update_of(Json::array({task_json("t", "T", "done")}));
  for (const auto& input : {extra, task_extra, bad_state, Json{{"language", "en"}}}) {
    const auto reply = page.call("computer_menu_update", {{"input", input}});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error_text().find("invalid args `input`"), std::string::npos) << reply.error_text();
  }
}

TEST_F(MenuRuntime, PendingAndAcknowledgeAndTheAccountRule) {
  auto page = FakePage::open(app(), "main", kOwnPage);
  ASSERT_TRUE(native::setup(app(), fake_services()));
  // With nothing pending the reply is an empty list, not null.
  EXPECT_EQ(page.call("computer_menu_pending").value, Json::array());

  ASSERT_TRUE(runtime::block_on(native::route(app_.shared(), menu_bar::ComputerMenuDestination::history_clear,
                                              std::nullopt, std::nullopt)));
  // There is one place for a pending action, so this choice replaces the history one routed just
  // before it and the list has a single entry.
  ASSERT_TRUE(runtime::block_on(native::route(app_.shared(), menu_bar::ComputerMenuDestination::computer_settings,
                                              "org.example.Notes", std::nullopt)));
  auto pending = page.call("computer_menu_pending");
  ASSERT_EQ(pending.value.size(), 1u);
  const auto action = pending.value[0];
  EXPECT_EQ(action["action"], "computer-settings");
  EXPECT_EQ(action["bundleId"], "org.example.Notes");
  EXPECT_TRUE(action["taskId"].is_null());
  // Checked on the raw text because parsed JSON does not show the order of keys. Sorted by name,
  // "action" would come before "id".
  EXPECT_EQ(pending.text.substr(0, 7), "[{\"id\":");
  EXPECT_EQ(action["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(page.call("computer_menu_pending").value, pending.value);  // reading keeps it

  // Acknowledging an id that is not pending succeeds and removes nothing, so a late or repeated
  // acknowledgement cannot drop a newer action.
  EXPECT_TRUE(page.call("computer_menu_ack", {{"id", "something else"}}).ok);
  EXPECT_EQ(page.call("computer_menu_pending").value.size(), 1u);
  EXPECT_TRUE(page.call("computer_menu_ack", {{"id", action["id"]}}).ok);
  EXPECT_EQ(page.call("computer_menu_pending").value, Json::array());

  // A new account revision drops the rows and the pending action.
  ASSERT_TRUE(page.call("computer_menu_update", {{"input", update_of(Json::array({task_json("t", "T")}))}}).ok);
  ASSERT_TRUE(runtime::block_on(
      native::route(app_.shared(), menu_bar::ComputerMenuDestination::open, std::nullopt, std::nullopt)));
  {
    std::lock_guard lock(mutex_);
    // Nothing announces the change. The state compares revisions when it is used, so the next
    // command already answers for the new account. The language is kept, while the rows, their
    // time and the pending action go.
    revision = "store:2";
  }
  EXPECT_EQ(page.call("computer_menu_pending").value, Json::array());
  auto after = state_->with(false, [](menu_bar::Data& d) { return d; });
  EXPECT_TRUE(after->update.tasks.empty());
  EXPECT_EQ(after->update.language, "en");
  EXPECT_FALSE(after->updated_at);

  {
    std::lock_guard lock(mutex_);
    // Without a readable revision, both the pending list and the update fail with the store's own
    // text, as neither can tell whose rows it is dealing with.
    revision_error = "The account store is unavailable";
  }
  EXPECT_EQ(page.call("computer_menu_pending").error_text(), "The account store is unavailable");
  EXPECT_EQ(page.call("computer_menu_update", {{"input", update_of(Json::array())}}).error_text(),
            "The account store is unavailable");
  EXPECT_TRUE(page.call("computer_menu_ack", {{"id", "x"}}).ok);  // the revision is not read
}

TEST_F(MenuRuntime, RowsGoStaleAfterExactlySixtySeconds) {
  auto page = FakePage::open(app(), "main", kOwnPage);
  ASSERT_TRUE(page.call("computer_menu_update", {{"input", update_of(Json::array({task_json("t", "T")}))}}).ok);
  // Asks the same question as the menu: are the stored rows usable at this moment of the manual
  // clock?
  const auto is_current = [&] {
    const auto now = clock_->now();
    return *state_->with(false, [&](menu_bar::Data& d) { return menu_bar::current(d, now); });
  };
  EXPECT_TRUE(is_current());
  // The limit is inclusive. At exactly 60 s the rows are still current, and one nanosecond more
  // makes them stale.
  clock_->advance(60s);
  EXPECT_TRUE(is_current());
  clock_->advance(1ns);
  EXPECT_FALSE(is_current());
  // This update is brand new by the clock and still not current, so a recent time alone is not
  // enough: the page must also have said that its rows are fresh.
  ASSERT_TRUE(page.call("computer_menu_update",
                        {{"input", update_of(Json::array({task_json("t", "T")}), "en", std::nullopt)}})
                  .ok);
  EXPECT_FALSE(is_current());  // without "fresh"
}

TEST_F(MenuRuntime, TheRefreshLoopInstallsOnlyANewSignature) {
  start_menu();
  EXPECT_EQ(*installed_tooltip(), "Orvella Edu");
  int history_before = 0;
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(control_reads, 1);
    EXPECT_EQ(history_reads, 1);  // the first pass is slow
    history_before = history_reads;
  }
  const auto first = rendered();
  // Unchanged passes install nothing: the item keeps the first menu.
  app().set_status_tooltip(menu_bar::kItemId, "marker");
  next_pass();
  next_pass();
  EXPECT_EQ(*installed_tooltip(), "marker");
  EXPECT_EQ(rendered(), first);
  {
    std::lock_guard lock(mutex_);
    // One pass from the start and two from `next_pass` make three control reads, so unchanged
    // passes still read everything that is quick to read.
    EXPECT_EQ(control_reads, 3);
    EXPECT_EQ(history_reads, history_before);  // 4 s: no slow pass yet
  }
  // 15 s after the first slow pass the history is read again.
  for (int i = 0; i < 6; ++i) next_pass();
  {
    std::lock_guard lock(mutex_);
    // Eight passes of 2 s have now run. The seventh, at 14 s, is too early; the eighth, at 16 s,
    // is the first past the 15 s mark, so exactly one read is added.
    EXPECT_EQ(history_reads, history_before + 1);
  }
  // The tooltips: sharing, then paused.
  {
    std::lock_guard lock(mutex_);
    // Changes the signature, so the next pass installs a menu again and its tooltip replaces the
    // marker.
    sharing = true;
  }
  next_pass();
  EXPECT_EQ(*installed_tooltip(), "Orvella Edu — Sharing a window");
  {
    std::lock_guard lock(mutex_);
    // Sharing ends in the same step as the pause begins, so this does not settle which tooltip
    // wins when both hold.
    sharing = false;
    paused = true;
  }
  next_pass();
  EXPECT_EQ(*installed_tooltip(), "Orvella Edu — Computer Use paused");
  {
    std::lock_guard lock(mutex_);
    paused = false;
  }
  next_pass();
  EXPECT_EQ(*installed_tooltip(), "Orvella Edu");
}

TEST_F(MenuRuntime, AWakeUpRunsASlowPassAtOnce) {
  start_menu();
  auto page = FakePage::open(app(), "main", kOwnPage);
  int before = 0;
  {
    std::lock_guard lock(mutex_);
    before = history_reads;
  }
  // The clock is not moved here. An accepted update wakes the sleeping loop by itself, and the new
  // row appears without waiting for the 2 s to run out.
  ASSERT_TRUE(page.call("computer_menu_update", {{"input", update_of(Json::array({task_json("t", "Write")}))}}).ok);
  ASSERT_TRUE(waits::until([&] {
    auto item = app().status_item(menu_bar::kItemId);
    // The size is checked before the entry is taken, because a poll can still meet the old,
    // shorter menu.
    return item && item->menu.size() > 5 && item->menu.at(4).label == "Write";
  }));
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  // The pass after the wake-up is slow; the one after it is not.
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(history_reads, before + 1);
  }
  next_pass();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(history_reads, before + 1);
}

TEST_F(MenuRuntime, WithTheSharingReadFailingPauseStaysUsable) {
  {
    std::lock_guard lock(mutex_);
    // Set before the start, so the very first pass already meets the failure and must still
    // install a menu.
    sharing_fails = true;
  }
  start_menu();
  const auto entries = computer_entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "Authorized and ready");
  // A failed sharing read is shown like no sharing: the entry stays but is disabled. Only this
  // part of the menu gives way, and pausing does not depend on it.
  EXPECT_EQ(entries[1], (std::pair<std::string, bool>{"Stop Sharing", false}));
  EXPECT_EQ(entries[2], (std::pair<std::string, bool>{"Pause Computer Use", true}));
}

// Clicks are handled in the background, so each step waits for its own effect before the next. The
// clock stands still throughout; menu changes seen here come from wake-ups.
TEST_F(MenuRuntime, MenuChoicesThroughClicks) {
  start_menu();
  // Pause Computer Use through the service, and the menu follows.
  click("control-pause");
  ASSERT_TRUE(waits::until([&] {
    auto entries = computer_entries();
    return !entries.empty() && entries[0].first == "Computer Use is paused";
  }));
  // Resume refused: its message in the error dialog.
  click("control-resume");
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex_);
    return dialogs.size() == 1;
  }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(dialogs[0].title, "Orvella Edu");
    EXPECT_EQ(dialogs[0].kind, host::MessageKind::error);
    EXPECT_EQ(dialogs[0].message, "Resume Computer Use from an unlocked desktop with Accessibility permission");
  }
  // Stop sharing.
  click("stop-sharing");
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex_);
    return stops == 1;
  }));
  // History pause and resume.
  click("history-resume");
  // Collecting starts out false, so resume goes first; a pause at the start would have nothing
  // visible to change.
  ASSERT_TRUE(waits::until([&] { return history_collecting.load(); }));
  click("history-pause");
  ASSERT_TRUE(waits::until([&] { return !history_collecting.load(); }));
  // Routed choices: pending, sent as the typed event, the main window reopened.
  for (const auto& [id, action, bundle] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"history-all", "history-app", nullptr},
           {"history-app-org.example.Notes", "history-app", "org.example.Notes"},
           {"control-app-org.example.Notes", "computer-settings", "org.example.Notes"},
           {"history-clear", "history-clear", nullptr},
           {"open", "open", nullptr}}) {
    SCOPED_TRACE(id);
    // The count before the click lets the wait recognise this choice's event among those of
    // earlier rounds.
    const auto seen = [&] {
      std::lock_guard lock(mutex_);
      return emitted.size();
    }();
    click(id);
    ASSERT_TRUE(waits::until([&] {
      std::lock_guard lock(mutex_);
      return emitted.size() == seen + 1;
    }));
    // The fake's lock is not held while the state's is taken: a refresh pass
    // takes them the other way round.
    const Json sent = [&] {
      std::lock_guard lock(mutex_);
      return emitted.back();
    }();
    EXPECT_EQ(sent["action"], action);
    // Showing all history and showing one app's history share the action "history-app". The bundle
    // id tells them apart, with null meaning all apps.
    EXPECT_EQ(sent["bundleId"], bundle);
    auto pending = state_->with(false, [](menu_bar::Data& d) { return d.pending; });
    ASSERT_TRUE(*pending);
    // The event and the stored action carry the same id, so a page that heard the event can
    // acknowledge exactly that action.
    EXPECT_EQ(Json((*pending)->id), sent["id"]);
  }
  {
    std::lock_guard lock(mutex_);
    // One for each of the five routed choices; the pause, resume and stop clicks before them
    // reopen nothing. Reopening comes before the event, so the count is complete once the last
    // event has arrived.
    EXPECT_EQ(reopens, 5);
  }
  // A task no longer stored.
  click("task-gone");
  // No update was sent in this test, so the state holds no tasks and the id cannot be found.
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex_);
    return dialogs.size() == 2;
  }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(dialogs[1].message, "This task is no longer available in the menu");
  }
  // The main window cannot come back: the dialog, the action stays pending, no event.
  {
    std::lock_guard lock(mutex_);
    reopen_error = "Orvella window restoration is still waiting for the main thread";
  }
  const auto emitted_before = emitted.size();
  click("history-settings");
  ASSERT_TRUE(waits::until([&] {
    std::lock_guard lock(mutex_);
    return dialogs.size() == 3;
  }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(dialogs[2].message, "Orvella window restoration is still waiting for the main thread");
    EXPECT_EQ(emitted.size(), emitted_before);
  }
  auto pending = state_->with(false, [](menu_bar::Data& d) { return d.pending; });
  ASSERT_TRUE(*pending);
  // The action was stored before the reopening was tried, so the page can still fetch it with the
  // pending command once it is back.
  EXPECT_EQ((*pending)->action, menu_bar::ComputerMenuDestination::history_settings);
  // Ids without the prefix are not the menu's.
  app().status_menu_event("quit");
  app_.sync();
  // Quit reaches the exit path with code 0.
  click("quit");
  EXPECT_EQ(app_.wait_exit(), 0);
}

}  // namespace
