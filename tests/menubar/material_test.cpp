// The sidebar window material through its commands from the pages it serves:
// the window check's table, the status and update sequences with the window's
// painted material, less transparency turned in the fake display options with
// the event only in the pages that asked, and an entry forgotten with its
// window.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/display_options/display_options_fake.hpp"
#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/menubar/material.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"

namespace {

using host::WindowMaterial;
using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;

constexpr const char* kMaterialPage = "orvella://localhost/";
const std::string kConversation = "main-chat-ses_01J9ZC7Q8W3K5M2N4P6R8T0V1X";  // 26 after the prefix

// Builds the exact reply text, so a comparison also covers the order of the keys and the spacing.
// For (true, false, true, "dark") it ends in
// "active":false,"reduceTransparency":true,"mode":"dark","error":null}. A given error is quoted
// and escaped by the JSON library.
std::string status_text(bool requested, bool active, bool reduce, const char* mode, const char* error = nullptr) {
  Json e = error ? Json(error) : Json(nullptr);
  return std::string(R"({"supported":true,"requested":)") + (requested ? "true" : "false") +
         R"(,"active":)" + (active ? "true" : "false") + R"(,"reduceTransparency":)" + (reduce ? "true" : "false") +
         R"(,"mode":")" + mode + R"(","error":)" + e.dump() + "}";
}

// The detail of the event is the same record the commands answer with, put into the script as an
// object literal, so one expected status serves for replies and events.
std::string event_of(const std::string& status) {
  return "window.dispatchEvent(new CustomEvent('orvella:sidebar-material-changed',{detail:" + status + "}));";
}

class Material : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facilities = platform::fake_facilities();
    // The pointer to the fake is taken before the facilities are moved into the application. Both
    // then share one object, so a switch turned through display_ is seen by the material code.
    display_ = std::dynamic_pointer_cast<platform::display_options::FakeDisplayOptions>(facilities.display_options);
    ASSERT_TRUE(display_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    // Open throughout: closing the last window would end the application.
    keeper_.emplace(FakePage::open(app(), "loading", kMaterialPage));
    // The material's state is touched on the main thread, here and in the counting helpers. The
    // function returns a value because on_main passes its result to set_value, which a void call
    // could not supply.
    on_main<bool>([] {
      material::testing::reset();
      return true;
    });
  }
  void TearDown() override {
    // This has to come before the stop, because the posted function needs a running main thread to
    // answer.
    on_main<bool>([] {
      material::testing::reset();
      return true;
    });
    app_.stop();
  }
  host::App& app() { return app_.app(); }

  // Runs f on the main thread and waits for its result. The type is named at each call, since it
  // cannot be deduced from a lambda. The promise itself cannot be copied, so the posted function
  // holds it through a shared pointer.
  template <class T>
  T on_main(std::function<T()> f) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app().post_to_main([f, promise] { promise->set_value(f()); });
    EXPECT_EQ(future.wait_for(waits::bound()), std::future_status::ready);
    return future.get();
  }
  std::size_t entries() { return on_main<std::size_t>([] { return material::testing::entries(); }); }
  bool observing() { return on_main<bool>([] { return material::testing::observing(); }); }

  // A window the material serves, made as the application makes them.
  FakePage open(const std::string& label, const std::string& url = kMaterialPage, bool rgba = true) {
    host::WindowOptions options;
    options.label = label;
    options.url = url;
    // Windows have an alpha visual unless a test asks otherwise; without one the material cannot
    // be accepted, which the test of the failing window uses.
    options.rgba_visual = rgba;
    return FakePage::open(app(), std::move(options));
  }
  // Success and failure are folded into one string, so a single comparison tells a refused command
  // from a status that carries an error inside its record.
  static std::string update(FakePage& page, bool enabled, const char* mode) {
    const auto reply = page.call("sidebar_material_update", {{"enabled", enabled}, {"mode", mode}});
    return reply.ok ? reply.text : "error: " + reply.error_text();
  }
  static std::string status(FakePage& page) {
    const auto reply = page.call("sidebar_material_status");
    return reply.ok ? reply.text : "error: " + reply.error_text();
  }
  // The material events the page received so far.
  static std::vector<std::string> events(const FakePage& page) {
    std::vector<std::string> out;
    // Pages may have been sent other scripts, so the event's name picks out the ones that matter;
    // their order is kept.
    for (const auto& script : page.scripts()) {
      if (script.find("orvella:sidebar-material-changed") != std::string::npos) out.push_back(script);
    }
    return out;
  }

  FakeApp app_;
  std::shared_ptr<platform::display_options::FakeDisplayOptions> display_;
  // Declared after the application and so destroyed before it. It is optional because the page can
  // be opened only once SetUp has prepared the application.
  std::optional<FakePage> keeper_;
};

TEST_F(Material, TheWindowCheckTakesOnlyTheOwnPagesOfTheWindowsItServes) {
  const std::string refused = "error: " + std::string(material::kNotAllowed);
  const std::string unread = "error: " + std::string(material::kUnverified);
  // A served window that has not asked for anything answers with this: not requested, not active,
  // mode "light".
  const std::string fresh = status_text(false, false, false, "light");
  struct Case {
    std::string label;
    std::string url;
    std::string expected;
  };
  // The number after "main-" runs from 1 to 4294967295, the largest unsigned 32-bit value, without
  // a leading zero; one more is refused and does not wrap round to 0. For addresses, another host,
  // a port or a user name is refused, while text that is no address at all has an error of its
  // own.
  const Case cases[] = {
      {"main", kMaterialPage, fresh},
      {"main-1", kMaterialPage, fresh},
      {"main-7", "https://orvella.localhost/chat", refused},
      {"main-4294967295", kMaterialPage, fresh},
      {"main-0", kMaterialPage, refused},
      {"main-01", kMaterialPage, refused},
      {"main-4294967296", kMaterialPage, refused},
      {"main-12345678901", kMaterialPage, refused},
      {"main-a", kMaterialPage, refused},
      {"main-", kMaterialPage, refused},
      {kConversation, kMaterialPage, fresh},
      {kConversation.substr(0, kConversation.size() - 1), kMaterialPage, refused},  // 25 characters
      {"main-chat-ses_01J9ZC7Q8W3K5M2N4P6R8T0V_X", kMaterialPage, refused},        // 26 with an underscore
      {kConversation + "Z", kMaterialPage, refused},
      {"chat-ses_01J9ZC7Q8W3K5M2N4P6R8T0V1X", kMaterialPage, refused},
      {"license", kMaterialPage, refused},
      {"main-2", "https://example.com/", refused},
      {"main-3", "orvella://localhost:8080/", refused},
      {"main-4", "http://student@orvella.localhost/", refused},
      {"main-5", "not a url", unread},
  };
  for (const auto& c : cases) {
    auto page = open(c.label, c.url);
    EXPECT_EQ(status(page), c.expected) << c.label << " at " << c.url;
    // An accepted update answers with a different status than a fresh window, so only refused or
    // accepted is compared. Both commands must apply the same check.
    EXPECT_EQ(update(page, true, "light").starts_with("error: "), c.expected.starts_with("error: ")) << c.label;
    // The accepted updates above turned the material on. Destroying the window lets its entry go,
    // which the count at the end of the test relies on, and frees the label "main" for the next
    // part.
    page.window()->destroy();
  }
  // A child web view inside a window the material serves is not that window.
  auto main = open("main");
  // "main-9" at this address would pass as a window's label, so the refusal comes from the web
  // view being a child and not from its name.
  auto child = main.window()->add_child_webview(host::WebviewOptions{"main-9", kMaterialPage, {0, 0, 10, 10}});
  ASSERT_TRUE(child) << child.error();
  FakePage child_page(*child);
  EXPECT_EQ(status(child_page), refused);
  EXPECT_EQ(update(child_page, true, "dark"), refused);
  // The refused call did not reach the surrounding window either.
  EXPECT_EQ(main.window()->material(), WindowMaterial::none);
  // Arguments that do not decode never reach the window.
  const auto bad = main.call("sidebar_material_update", {{"enabled", true}, {"mode", "vibrant"}});
  // This window passes the check, so the failure comes from the unknown mode, and the text has to
  // name that argument.
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error_text().find("mode"), std::string::npos) << bad.error_text();
  EXPECT_EQ(entries(), 0u);
}

TEST_F(Material, OnPaintsTheSidebarBehindThePageAndOffMakesItOpaqueAgain) {
  auto page = open(kConversation);
  const auto window = page.window();
  EXPECT_EQ(update(page, true, "light"), status_text(true, true, false, "light"));
  EXPECT_EQ(window->material(), WindowMaterial::sidebar_light);
  // The display options are watched from the first window that has the material on.
  EXPECT_TRUE(observing());
  // Light then dark: the one material switches its appearance.
  EXPECT_EQ(update(page, true, "dark"), status_text(true, true, false, "dark"));
  EXPECT_EQ(window->material(), WindowMaterial::sidebar_dark);
  // Switching from light to dark changes the entry the window has and adds no second one.
  EXPECT_EQ(entries(), 1u);
  // The status repairs a material someone took away.
  ASSERT_TRUE(on_main<bool>([&] { return static_cast<bool>(window->set_material(WindowMaterial::none)); }));
  // The status does more than read: the entry still says dark, the window has lost its material,
  // and the call paints it again before answering.
  EXPECT_EQ(status(page), status_text(true, true, false, "dark"));
  EXPECT_EQ(window->material(), WindowMaterial::sidebar_dark);

  EXPECT_EQ(update(page, false, "light"), status_text(false, false, false, "light"));
  EXPECT_EQ(window->material(), WindowMaterial::none);
  EXPECT_EQ(entries(), 0u);
  // With the last entry gone the watch ends too. The fake's own count confirms that it was really
  // given back and not just marked as ended.
  EXPECT_FALSE(observing());
  EXPECT_EQ(display_->watches(), 0u);
  EXPECT_EQ(status(page), status_text(false, false, false, "light"));

  // Off for a window that never asked: it answers with the mode given.
  auto other = open("main-1");
  // Turning off what was not on is no error and leaves no entry; the mode in the answer is simply
  // the one sent.
  EXPECT_EQ(update(other, false, "dark"), status_text(false, false, false, "dark"));
  EXPECT_EQ(other.window()->material(), WindowMaterial::none);
  // The page that made the changes got no event for them, as each answer already carried the new
  // status.
  EXPECT_TRUE(events(page).empty());
}

TEST_F(Material, AWindowWithoutAnAlphaVisualKeepsItsErrorAndStaysOpaque) {
  auto page = open("main-2", kMaterialPage, false);
  const std::string failed = status_text(true, false, false, "light", material::kNotAccepted.data());
  // The command itself succeeds, without the "error: " prefix. The wish is kept as requested, and
  // the failure stands in the record beside active false.
  EXPECT_EQ(update(page, true, "light"), failed);
  EXPECT_EQ(page.window()->material(), WindowMaterial::none);
  EXPECT_EQ(status(page), failed);
  // Asked twice on purpose: reading the error must not use it up.
  EXPECT_EQ(status(page), failed);
  // Less transparency asked for: no material is wanted, so nothing fails.
  display_->set_reduce_transparency(true);
  EXPECT_EQ(status(page), status_text(true, false, true, "light"));
}

TEST_F(Material, LessTransparencyOverridesThePageAndOnlyPagesThatAskedHearOfIt) {
  // Turned on before any window asks, so the first update already meets it.
  display_->set_reduce_transparency(true);
  auto conversation = open(kConversation);
  auto main = open("main");
  auto never = open("main-3");
  // On while less transparency is asked for: requested, not shown.
  EXPECT_EQ(update(conversation, true, "dark"), status_text(true, false, true, "dark"));
  EXPECT_EQ(conversation.window()->material(), WindowMaterial::none);
  EXPECT_EQ(update(main, true, "light"), status_text(true, false, true, "light"));
  // Main asked and then took it back, so it counts as a page that did not ask, and no event may
  // reach it below.
  EXPECT_EQ(update(main, false, "light"), status_text(false, false, true, "light"));

  display_->set_reduce_transparency(false);
  // The event comes some time after the switch, so the test waits for the first script. The sync
  // after it gives an unwanted second one the chance to arrive before the exact list is compared.
  ASSERT_TRUE(conversation.wait_scripts(1));
  app_.sync();
  EXPECT_EQ(events(conversation), std::vector<std::string>{event_of(status_text(true, true, false, "dark"))});
  EXPECT_EQ(conversation.window()->material(), WindowMaterial::sidebar_dark);

  display_->set_reduce_transparency(true);
  ASSERT_TRUE(conversation.wait_scripts(2));
  app_.sync();
  // The full list is compared, so a repeated event or one with a passing state would fail. The
  // request outlives both switches; only active and the painted material follow them.
  EXPECT_EQ(events(conversation), (std::vector<std::string>{event_of(status_text(true, true, false, "dark")),
                                                            event_of(status_text(true, false, true, "dark"))}));
  EXPECT_EQ(conversation.window()->material(), WindowMaterial::none);
  // The commands answer with the status; they send no event.
  EXPECT_EQ(status(conversation), status_text(true, false, true, "dark"));
  app_.sync();
  EXPECT_EQ(events(conversation).size(), 2u);
  EXPECT_TRUE(events(main).empty());
  // This window is one the material serves, but its page did not ask, so serving alone does not
  // bring events.
  EXPECT_TRUE(events(never).empty());
}

TEST_F(Material, AnEntryIsForgottenWithItsWindow) {
  auto page = open(kConversation);
  auto main = open("main");
  ASSERT_EQ(update(page, true, "light"), status_text(true, true, false, "light"));
  ASSERT_EQ(update(main, true, "light"), status_text(true, true, false, "light"));
  EXPECT_EQ(entries(), 2u);
  page.window()->destroy();
  // The entry is not required to be gone the moment destroy returns; the application gets two
  // syncs before the count is read.
  app_.sync();
  app_.sync();
  EXPECT_EQ(entries(), 1u);
  // Main still has its entry, so the watch must go on; it ends only with the last one.
  EXPECT_TRUE(observing());
  main.window()->destroy();
  app_.sync();
  app_.sync();
  EXPECT_EQ(entries(), 0u);
  EXPECT_FALSE(observing());
  EXPECT_EQ(display_->watches(), 0u);

  // A window made again under the label starts without the material.
  auto again = open(kConversation);
  // The label is the same, but neither the request nor the material is carried over from the
  // destroyed window.
  EXPECT_EQ(status(again), status_text(false, false, false, "light"));
  EXPECT_EQ(update(again, true, "dark"), status_text(true, true, false, "dark"));
  again.window()->destroy();
  app_.sync();
  app_.sync();
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
