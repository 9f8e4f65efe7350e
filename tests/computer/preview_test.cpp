// `computer_preview` called by the main page, with the recording stub helper:
// the payload's limits and its strict reader, the sharing scope that decides
// whether anything is sent, the previews hidden before an application's
// refusal, the helper's events and invalid answers, the main window's anchor
// (its 2 s wait on the application's clock, the main loop gone), and a helper
// that never answers, killed and reaped at the 45 s deadline.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/computer/capture/computer_preview.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace preview = computer::preview;
namespace capture = computer::capture;
using test_support::Json;
using namespace std::chrono_literals;

constexpr const char* kPreviewOwner = "project-7f3a";
constexpr const char* kPreviewNotes = "org.example.Notes";
constexpr const char* kPreviewAtlas = "org.example.Atlas";
constexpr const char* kPreviewPaint = "org.example.Paint";

Json preview_card(const std::string& id, const std::string& bundle = kPreviewNotes) {
  return {{"id", id}, {"bundle", bundle}, {"title", "Notes"}};
}

Json preview_shown(Json windows, std::optional<std::string> owner = std::string(kPreviewOwner)) {
  Json payload = {{"visible", true}, {"busy", false}, {"selected", ""}, {"windows", std::move(windows)}};
  if (owner) payload["owner"] = *owner;
  return payload;
}

// The cards as a list: a braced list of one object would be that object
// itself for some compilers.
Json preview_shown(std::initializer_list<Json> windows, std::optional<std::string> owner = std::string(kPreviewOwner)) {
  return preview_shown(Json(std::vector<Json>(windows)), std::move(owner));
}

class PreviewCommand : public ::testing::Test {
 public:
  void SetUp() override {
    computer::control::testing::reset();
    auto facilities = platform::fake_facilities();
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    computer::activation::bind(app());
    page_.emplace(test_support::FakePage::open(app(), "main", "orvella://localhost/"));
    allow({}, true);
    scope(kPreviewOwner);
    capture::USER_STOPPED.store(false);
  }
  void TearDown() override {
    for (int i = 0; i < 50 && !computer_tasks::wait_idle(20); ++i) clock_->advance(10s);
    EXPECT_TRUE(computer::control::testing::settle());
    capture::USER_STOPPED.store(false);
    scope(std::nullopt);
    computer::activation::unbind();
    fake_.stop();
  }

  host::App& app() { return fake_.app(); }
  test_support::FakePage& page() { return *page_; }

  // Appshots for every application, or only for `allowed`.
  void allow(std::vector<std::string> allowed, bool all) {
    computer::policy::ComputerPreferences preferences;
    preferences.appshots_enabled = true;
    preferences.all_apps = all;
    preferences.allowed_apps = std::move(allowed);
    preferences.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", preferences));
  }
  // A new sharing scope (a new revision) owned by `owner`.
  static void scope(std::optional<std::string> owner) {
    auto held = capture::SCOPE_LOCK.lock();
    ASSERT_TRUE(held);
    capture::SCOPE = {std::move(owner), std::nullopt};
    capture::SCOPE_VERSION.fetch_add(1);
  }

  test_support::CallResult call(const Json& payload) { return page().call("computer_preview", {{"payload", payload}}); }
  static std::string outcome(const test_support::CallResult& reply) {
    return reply.ok ? reply.value.dump() : reply.error_text();
  }
  // The "preview.request" payloads the helper received, in order.
  std::vector<Json> sent() const {
    std::vector<Json> found;
    for (const auto& request : stub_.requests())
      if (request.value("action", "") == "preview.request") found.push_back(request.at("payload"));
    return found;
  }
  void stop_app() { fake_.stop(); }
  // The next request starts a new stub helper (which reads its script afresh).
  void fresh_helper() {
    computer_helper::testing::reset();
    computer_helper::set_helper_path(stub_.executable());
  }
  Json anchor_of_main() { return {{"main", page().window()->number()}}; }

  test_support::StubHelper stub_;
  std::shared_ptr<support::ManualClock> clock_;

 private:
  test_support::FakeApp fake_;
  std::optional<test_support::FakePage> page_;
};

// ---- the payload ----

TEST(PreviewPayload, TheLimitsStopAtTheFirstBrokenOne) {
  const auto item = [](std::string id) { return preview::ComputerPreviewItem{std::move(id), kPreviewNotes, "Notes"}; };
  const auto with = [&](const std::function<void(preview::ComputerPreviewPayload&)>& change) {
    preview::ComputerPreviewPayload payload;
    payload.owner = kPreviewOwner;
    payload.windows = {item("a")};
    change(payload);
    return payload;
  };
  const std::string png(preview::kPngPrefix);
  struct Case {
    const char* name;
    std::function<void(preview::ComputerPreviewPayload&)> change;
    std::string expected;  // "ok" or the refusal
  };
  const std::vector<Case> cases = {
      {"as it is", [](auto&) {}, "ok"},
      {"an empty locale", [](auto& p) { p.locale = ""; }, "ok"},
      {"a locale of 32 bytes", [](auto& p) { p.locale = std::string(32, 'z'); }, "ok"},
      {"a locale of 33 bytes", [](auto& p) { p.locale = std::string(33, 'z'); }, "Invalid preview language"},
      {"no windows", [](auto& p) { p.windows.clear(); }, "ok"},
      {"eight windows",
       [&](auto& p) {
         p.windows.clear();
         for (int i = 0; i < 8; ++i) p.windows.push_back(item("w" + std::to_string(i)));
       },
       "ok"},
      {"nine windows",
       [&](auto& p) {
         p.windows.clear();
         for (int i = 0; i < 9; ++i) p.windows.push_back(item("w" + std::to_string(i)));
       },
       "At most eight application previews can be shown"},
      {"nine windows and a long locale (the locale first)",
       [&](auto& p) {
         p.locale = std::string(33, 'z');
         p.windows.assign(9, item("same"));
       },
       "Invalid preview language"},
      {"an id of 512 bytes", [&](auto& p) { p.windows = {item(std::string(512, 'i'))}; }, "ok"},
      {"an id of 513 bytes", [&](auto& p) { p.windows = {item(std::string(513, 'i'))}; }, "Invalid preview identity"},
      {"an empty id", [&](auto& p) { p.windows = {item("")}; }, "Invalid preview identity"},
      {"a repeated id", [&](auto& p) { p.windows = {item("a"), item("b"), item("a")}; }, "Invalid preview identity"},
      {"a title of 512 bytes", [](auto& p) { p.windows[0].title = std::string(512, 't'); }, "ok"},
      {"a title of 513 bytes", [](auto& p) { p.windows[0].title = std::string(513, 't'); }, "Invalid preview identity"},
      {"a null image", [](auto& p) { p.windows[0].image = std::nullopt; }, "ok"},
      {"an image of the prefix alone", [&](auto& p) { p.windows[0].image = png; }, "ok"},
      {"an image of 5,400,000 bytes",
       [&](auto& p) { p.windows[0].image = png + std::string(5'400'000 - png.size(), 'A'); }, "ok"},
      {"an image of 5,400,001 bytes",
       [&](auto& p) { p.windows[0].image = png + std::string(5'400'001 - png.size(), 'A'); },
       "Invalid preview frame"},
      {"a JPEG image", [](auto& p) { p.windows[0].image = "data:image/jpeg;base64,AAAA"; }, "Invalid preview frame"},
      {"an image shorter than the prefix", [](auto& p) { p.windows[0].image = "data:image/png"; },
       "Invalid preview frame"},
      {"a message of 2000 bytes", [](auto& p) { p.windows[0].message = std::string(2000, 'm'); }, "ok"},
      {"a message of 2001 bytes", [](auto& p) { p.windows[0].message = std::string(2001, 'm'); },
       "Preview message is too long"},
      {"an earlier card's bad frame before a later card's bad id",
       [&](auto& p) {
         p.windows = {item("a"), item("")};
         p.windows[0].image = "data:image/gif;base64,";
       },
       "Invalid preview frame"},
      {"no limits on owner, bundle and selected",
       [](auto& p) {
         p.owner = std::string(20'000, 'o');
         p.selected = std::string(20'000, 's');
         p.windows[0].bundle = std::string(20'000, 'b');
       },
       "ok"},
  };
  for (const auto& c : cases) {
    const auto checked = preview::validate(with(c.change));
    EXPECT_EQ(checked ? "ok" : checked.error(), c.expected) << c.name;
  }
}

TEST(PreviewPayload, TheReaderRefusesUnknownMissingAndMistypedKeysAndFillsTheAbsentOnes) {
  struct Case {
    const char* name;
    Json value;
    bool read;
  };
  Json item_extra = preview_card("a");
  item_extra["zoom"] = 2;
  Json item_no_title = preview_card("a");
  item_no_title.erase("title");
  const std::vector<Case> cases = {
      {"the smallest payload", {{"visible", true}, {"busy", false}, {"selected", ""}, {"windows", Json::array()}}, true},
      {"nulls where allowed",
       {{"owner", nullptr},
        {"visible", false},
        {"busy", true},
        {"locale", "zh-CN"},
        {"selected", "a"},
        {"windows", {{{"id", "a"}, {"bundle", kPreviewNotes}, {"title", ""}, {"image", nullptr}, {"message", nullptr}}}}},
       true},
      {"an unknown key", {{"visible", true}, {"busy", false}, {"selected", ""}, {"windows", Json::array()}, {"x", 1}},
       false},
      {"an unknown key in a window", preview_shown({item_extra}), false},
      {"a window without a title", preview_shown({item_no_title}), false},
      {"no selected", {{"visible", true}, {"busy", false}, {"windows", Json::array()}}, false},
      {"no visible", {{"busy", false}, {"selected", ""}, {"windows", Json::array()}}, false},
      {"a null locale", {{"visible", true}, {"busy", false}, {"selected", ""}, {"locale", nullptr}, {"windows", Json::array()}},
       false},
      {"a numeric owner", {{"owner", 7}, {"visible", true}, {"busy", false}, {"selected", ""}, {"windows", Json::array()}},
       false},
      {"windows as an object", {{"visible", true}, {"busy", false}, {"selected", ""}, {"windows", Json::object()}}, false},
      {"a string visible", {{"visible", "yes"}, {"busy", false}, {"selected", ""}, {"windows", Json::array()}}, false},
      {"an array", Json::array(), false},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<preview::ComputerPreviewPayload>(c.value);
    EXPECT_EQ(read.has_value(), c.read) << c.name << (read ? "" : ": " + read.error());
  }
  const auto smallest = support::json::decode<preview::ComputerPreviewPayload>(cases[0].value);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->owner, std::nullopt);
  EXPECT_EQ(smallest->locale, "");
  const auto unknown = support::json::decode<preview::ComputerPreviewPayload>(preview_shown({item_extra}));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("zoom"), std::string::npos) << unknown.error();
}

// ---- the command ----

TEST_F(PreviewCommand, InScopeThePayloadReachesTheHelperWithItsRevisionAndAnchorAndItsEventsComeBack) {
  stub_.script({{"actions",
                 {{"preview.request",
                   {{"result",
                     {{{"id", "a"}, {"action", "select"}, {"at", 3}},
                      {{"id", "b"}, {"action", "close"}},
                      {{"id", "a"}, {"action", "open"}}}}}}}}});
  Json windows = {preview_card("a"), preview_card("b", kPreviewAtlas)};
  windows[0]["image"] = "data:image/png;base64,iVBORw0KGgo=";
  const auto reply = call(preview_shown(windows));
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(reply.value,
            Json::parse(R"([{"id":"a","action":"select"},{"id":"b","action":"close"},{"id":"a","action":"open"}])"));

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  // Every key present, the absent ones as null, plus the revision and anchor.
  Json expected = {{"owner", kPreviewOwner},
                   {"visible", true},
                   {"busy", false},
                   {"locale", ""},
                   {"selected", ""},
                   {"revision", capture::SCOPE_VERSION.load()},
                   {"anchor", anchor_of_main()},
                   {"windows",
                    {{{"id", "a"},
                      {"bundle", kPreviewNotes},
                      {"title", "Notes"},
                      {"image", "data:image/png;base64,iVBORw0KGgo="},
                      {"message", nullptr}},
                     {{"id", "b"}, {"bundle", kPreviewAtlas}, {"title", "Notes"}, {"image", nullptr}, {"message", nullptr}}}}};
  EXPECT_EQ(requests[0], expected);
  for (const auto& request : stub_.requests())
    if (request.value("action", "") == "preview.request") {
      EXPECT_EQ(request.at("epoch"), computer::control::EPOCH.load());
    }
}

// Out of scope the answer is an empty list and nothing reaches the helper
// (not even a launch), except the one hidden payload a user's stop lets through.
TEST_F(PreviewCommand, OutOfScopeAnswersAnEmptyListAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json payload;
  };
  Json hidden = preview_shown({preview_card("a")});
  hidden["visible"] = false;
  const std::vector<Case> cases = {
      {"no owner", [] {}, preview_shown({preview_card("a")}, std::nullopt)},
      {"a null owner", [] {}, [] {
         Json p = preview_shown({preview_card("a")});
         p["owner"] = nullptr;
         return p;
       }()},
      {"another owner", [] {}, preview_shown({preview_card("a")}, std::string("project-other"))},
      {"no scope owner", [] { scope(std::nullopt); }, preview_shown({preview_card("a")})},
      {"visible after the user's stop", [] { capture::USER_STOPPED.store(true); }, preview_shown({preview_card("a")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scope(kPreviewOwner);
    capture::USER_STOPPED.store(false);
    c.arrange();
    EXPECT_EQ(outcome(call(c.payload)), "[]");
  }
  EXPECT_EQ(stub_.launches(), 0u) << "the helper was started";

  // After the user's stop a hidden payload still goes out.
  scope(kPreviewOwner);
  capture::USER_STOPPED.store(true);
  stub_.script({{"actions", {{"preview.request", {{"result", Json::array()}}}}}});
  EXPECT_EQ(outcome(call(hidden)), "[]");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].at("visible"), false);
}

// The revision read when the command began no longer holds at the scope check.
TEST_F(PreviewCommand, AScopeRevisionChangedBeforeTheCheckAnswersAnEmptyList) {
  // Between the command's read of the revision and its scope check.
  preview::testing::on_scope_read([] { capture::SCOPE_VERSION.fetch_add(1); });
  auto pending = page().invoke("computer_preview", {{"payload", preview_shown({preview_card("a")})}});
  const auto reply = pending.wait();
  preview::testing::on_scope_read(nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(outcome(*reply), "[]");
  EXPECT_EQ(stub_.launches(), 0u);
}

// The second of three applications is refused: the previews are hidden first,
// that refusal is the answer, and the third (refused differently) is never
// looked at.
TEST_F(PreviewCommand, AnApplicationWithoutAccessHidesThePreviewsAndIsTheAnswer) {
  allow({kPreviewNotes, kPreviewPaint}, false);
  stub_.script({{"actions", {{"preview.request", {{"result", {{{"id", "a"}, {"action", "close"}}}}}}}}});
  const auto reply = call(preview_shown({preview_card("a", kPreviewNotes), preview_card("b", kPreviewAtlas), preview_card("c", "not an identifier")}));
  EXPECT_EQ(outcome(reply), "This application is not in your allowed applications");
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u) << "only the hide";
  EXPECT_EQ(requests[0],
            Json({{"owner", kPreviewOwner},
                  {"visible", false},
                  {"busy", false},
                  {"locale", ""},
                  {"selected", ""},
                  {"windows", Json::array()},
                  {"revision", capture::SCOPE_VERSION.load()},
                  {"anchor", anchor_of_main()}}));
}

TEST_F(PreviewCommand, AnAnswerThatIsNoListOfEventsIsRefused) {
  const std::vector<std::pair<const char*, Json>> answers = {
      {"an object", {{"id", "a"}, {"action", "select"}}},
      {"an element without action", {{{"id", "a"}, {"action", "select"}}, {{"id", "b"}}}},
      {"an unknown action", {{{"id", "a"}, {"action", "drag"}}}},
      {"a numeric id", {{{"id", 7}, {"action", "open"}}}},
      {"null", nullptr},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    fresh_helper();
    stub_.script({{"actions", {{"preview.request", {{"result", answer}}}}}});
    EXPECT_EQ(outcome(call(preview_shown({preview_card("a")}))), preview::kBadActions);
  }
  // The helper's own refusal is the answer unchanged.
  fresh_helper();
  stub_.script({{"actions", {{"preview.request", {{"do", "error"}, {"error", "Preview scope is not current"}}}}}});
  EXPECT_EQ(outcome(call(preview_shown({preview_card("a")}))), "Preview scope is not current");
}

// An empty list in scope still reaches the helper and collects its events;
// with the main window closed the anchor is null and the request still goes.
TEST_F(PreviewCommand, TheAnchorIsNullWithoutAMainWindowAndTheRequestStillGoes) {
  stub_.script({{"actions", {{"preview.request", {{"result", {{{"id", "gone"}, {"action", "close"}}}}}}}}});
  EXPECT_EQ(call(preview_shown(Json::array())).value, Json::parse(R"([{"id":"gone","action":"close"}])"));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].at("anchor"), anchor_of_main());

  // After the main window has closed.
  // Another window keeps the application running.
  ASSERT_TRUE(app().create_window({.label = "workflow-1"}));
  page().window()->destroy();
  // The bridge awaited from off the main thread.
  const auto events =
      runtime::block_on(preview::bridge(app(), preview::ComputerPreviewPayload{.owner = kPreviewOwner}, 42));
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(Json(*events), Json::parse(R"([{"id":"gone","action":"close"}])"));
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].at("anchor"), nullptr);
  EXPECT_EQ(sent()[1].at("revision"), 42);
}

// The main thread does not answer: the bridge gives up at 2 s on the
// application's clock and nothing is sent; on the main thread itself, or with
// the main loop gone, it fails at once.
TEST_F(PreviewCommand, TheAnchorWaitsTwoSecondsForTheMainThreadAndFailsWhenTheLoopIsGone) {
  std::mutex lock;
  std::condition_variable changed;
  bool blocked = false, release = false;
  // Once the command runs on its task, the main thread stops answering.
  preview::testing::on_scope_read([&] {
    app().post_to_main([&] {
      std::unique_lock hold(lock);
      blocked = true;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
    });
    std::unique_lock hold(lock);
    changed.wait_for(hold, 10s, [&] { return blocked; });
  });
  std::optional<test_support::PendingCall> pending;
  pending.emplace(page().invoke("computer_preview", {{"payload", preview_shown({preview_card("a")})}}));
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return blocked; }));
  }
  preview::testing::on_scope_read(nullptr);
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  clock_->advance(1999ms);
  EXPECT_FALSE(pending->wait(50ms)) << "gave up before 2 s";
  clock_->advance(1ms);
  const auto reply = pending->wait();
  {
    std::lock_guard hold(lock);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(reply);
  EXPECT_EQ(outcome(*reply), preview::kWindowSilent);
  EXPECT_EQ(stub_.launches(), 0u);

  // On the main thread itself the bridge fails at once: nothing there could answer.
  std::promise<std::string> on_main;
  app().post_to_main([&] {
    const auto sent =
        runtime::block_on(preview::bridge(app(), preview::ComputerPreviewPayload{.owner = kPreviewOwner}, 1));
    on_main.set_value(sent ? "sent" : sent.error());
  });
  auto answered = on_main.get_future();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), preview::kWindowSilent);
  EXPECT_EQ(stub_.launches(), 0u);

  stop_app();
  const auto gone =
      runtime::block_on(preview::bridge(app(), preview::ComputerPreviewPayload{.owner = kPreviewOwner}, 1));
  EXPECT_EQ(gone ? "sent" : gone.error(), preview::kNoWindow);
  EXPECT_EQ(stub_.launches(), 0u);
}

// The helper never answers: the command fails at the action channel's 45 s on
// the link's clock, and the lingering helper is killed after its grace and reaped.
TEST_F(PreviewCommand, AHelperThatNeverAnswersIsKilledAndReapedAtTheDeadline) {
  auto link_clock = std::make_shared<support::ManualClock>();
  computer_helper::testing::set_clock(link_clock);
  stub_.script({{"actions", {{"preview.request", {{"do", "hang"}}}}}, {"linger", true}});
  auto pending = page().invoke("computer_preview", {{"payload", preview_shown({preview_card("a")})}});
  ASSERT_TRUE(waits::until([&] { return stub_.received("preview.request") == 1; }));
  auto client = computer_helper::testing::current();
  ASSERT_TRUE(client);
  ASSERT_TRUE(runtime::await_sleepers(*link_clock, 1));
  link_clock->advance(44999ms);
  EXPECT_FALSE(pending.wait(50ms)) << "gave up before 45 s";
  link_clock->advance(1ms);
  // The link closes: the lingering helper gets 500 ms before it is killed.
  ASSERT_TRUE(waits::until([&] { return client->closed(); }));
  ASSERT_TRUE(runtime::await_sleepers(*link_clock, 1));
  EXPECT_EQ(::kill(client->pid(), 0), 0) << "killed before its grace";
  link_clock->advance(500ms);
  const auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(outcome(*reply), computer_helper::kCancelled);
  support::Result<std::optional<support::process::ExitStatus>> status = std::nullopt;
  ASSERT_TRUE(waits::until([&] {
    status = client->process().try_wait();
    return status && *status;
  }));
  EXPECT_EQ((*status)->signal, SIGKILL);
}

}  // namespace
