// Typed events: registration, mounting, and emitting and listening by payload type.
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/typed_events.hpp"
#include "src/account_store/license.hpp"
#include "src/app/metadata.hpp"
#include "src/edu/session.hpp"
#include "src/service/cli.hpp"
#include "src/service/init_progress.hpp"
#include "tests/harness/fake_page.hpp"
#include "src/commands/events.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;

// Turns a type name into an event name: OauthTicket becomes oauth-ticket. The first capital gets
// no hyphen because the output is still empty. Every later capital gets one, so a run of capitals
// is split letter by letter and ABc becomes a-bc.
std::string kebab(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The cast is needed because the character functions are undefined for negative values, which
    // a plain char may hold.
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Compares the names in two ways: the fixed list must match in order, and each registered name
// must equal the kebab form of the type its own registration describes. Renaming a payload type
// without its event fails the second check.
TEST(TypedEvents, SixEventsNamedAfterTheirPayloadTypes) {
  EXPECT_EQ(
      std::vector<std::string_view>(events::event_names.begin(), events::event_names.end()),
      (std::vector<std::string_view>{"loading-window-complete", "sqlite-migration-progress", "oauth-ticket",
                                     "browser-panel-open-requested", "computer-menu-action", "edu-session-changed"}));
  const auto registered = events::registrations();
  ASSERT_TRUE(registered.has_value()) << registered.error();
  ASSERT_EQ(registered->entries().size(), 6u);
  for (const auto& [name, registration] : registered->entries()) {
    // A fresh collection for each event, so that front() is this event's payload type and not one
    // entered by an earlier event.
    metadata::TypeCollection types;
    registration.describe(types);
    const auto entry = types.to_json().front();  // the payload type is entered first
    EXPECT_EQ(kebab(entry["name"].get<std::string>()), name);
  }
}

TEST(TypedEvents, ASecondRegistrationOfANameIsRefused) {
  events::Registrations registrations;
  // The describe function may be null here because this test never calls it.
  ASSERT_TRUE(registrations.add({"oauth-ticket", typeid(license::OauthTicket), nullptr}).has_value());
  const auto again = registrations.add({"oauth-ticket", typeid(int), nullptr});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Another event with name oauth-ticket is already registered!");
  // The refused attempt must leave the first entry as it was, not replace its type with int.
  EXPECT_EQ(registrations.entries().at("oauth-ticket").type, std::type_index(typeid(license::OauthTicket)));
}

class MountedEvents : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, so that the first test can look at the application
  // before anything is mounted.
  void mount() { events::mount(app.app(), events::registrations().value()); }
  FakeApp app;
};

// The same event type is refused before mounting and known afterwards, whereas int stays an error
// even then because it is no registered payload type.
TEST_F(MountedEvents, UseBeforeMountingOrOfAnUnregisteredTypeIsAnError) {
  EXPECT_FALSE(events::emit(app.app(), license::OauthTicket{"t", 1}).has_value());
  EXPECT_FALSE(events::listen<license::OauthTicket>(app.app(), [](auto, auto) {}).has_value());
  mount();
  EXPECT_FALSE(events::event_name(app.app(), typeid(int)).has_value());
  EXPECT_EQ(events::event_name(app.app(), typeid(edu::session::EduSessionChanged)).value(), "edu-session-changed");
}

TEST_F(MountedEvents, EmitReachesPagesAndTypedListeners) {
  mount();
  auto page = FakePage::open(app.app(), "license", "orvella://localhost/");
  std::vector<license::OauthTicket> heard;
  // Listening comes before the emit below; the test expects this one event both here and on the
  // page.
  ASSERT_TRUE(events::listen<license::OauthTicket>(app.app(), [&](std::uint64_t, license::OauthTicket t) {
                heard.push_back(t);
              }).has_value());

  ASSERT_TRUE(events::emit(app.app(), license::OauthTicket{"code", 8123}).has_value());
  ASSERT_TRUE(page.wait_event("oauth-ticket"));
  // The payload's members come in the record's declared order, as in a reply.
  EXPECT_EQ(page.events("oauth-ticket").front().payload.dump(), R"({"ticket":"code","port":8123})");
  // Fatal, so that heard[0] is not read from an empty vector.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].ticket, "code");
  EXPECT_EQ(heard[0].port, 8123);
}

// Seven payloads are sent and only the last two decode. Placing the good ones after the bad also
// shows that a refused payload does not remove the listener.
TEST_F(MountedEvents, PayloadsThatDoNotDecodeAreNotDelivered) {
  mount();
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  std::vector<Json> heard;
  ASSERT_TRUE(
      events::listen<cli::sqlite_migration::SqliteMigrationProgress>(
          app.app(), [&](std::uint64_t, cli::sqlite_migration::SqliteMigrationProgress p) { heard.push_back(Json(p)); })
          .has_value());
  for (const auto& payload : {Json({{"type", "InProgress"}, {"value", "x"}}),
                              Json({{"type", "InProgress"}, {"value", 300}}), Json({{"type", "Weird"}}), Json("Done"),
                              Json(nullptr), Json({{"type", "InProgress"}, {"value", 42}}), Json({{"type", "Done"}})}) {
    page.emit("sqlite-migration-progress", payload);
  }
  EXPECT_EQ(heard, (std::vector<Json>{{{"type", "InProgress"}, {"value", 42}}, {{"type", "Done"}}}));
}

struct ProgressRefusal {
  const char* text;
  std::string refusal;  // "" read
};

// What a payload of the migration progress that does not decode is told.
TEST(TypedEvents, MigrationProgressRefusalsKeepTheirWords) {
  // Shared by every bad value: text, 300, -1, 1.5 and null all get the same words. A value that is
  // absent altogether gets the missing key message instead.
  const std::string range = "[json.exception.type_error.302] value must be an integer from 0 to 255";
  const ProgressRefusal cases[] = {
      {R"({"type":"InProgress","value":"x"})", range},
      {R"({"type":"InProgress","value":300})", range},
      {R"({"type":"InProgress","value":-1})", range},
      {R"({"type":"InProgress","value":1.5})", range},
      {R"({"type":"InProgress","value":null})", range},
      {R"({"type":"InProgress"})", "[json.exception.out_of_range.403] key 'value' not found"},
      {R"({"type":"Weird"})", "[json.exception.other_error.501] unknown variant \"Weird\""},
      {"{}", "[json.exception.out_of_range.403] key 'type' not found"},
      {R"("Done")", "[json.exception.type_error.304] cannot use at() with string"},
      {"null", "[json.exception.type_error.304] cannot use at() with null"},
      {R"({"type":5})",
       "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number"},
      {R"({"type":"Done","value":"x"})", ""},
      {R"({"type":"InProgress","value":42,"extra":1})", ""},
  };
  for (const auto& c : cases) {
    // A successful decode is turned into an empty string, so one comparison covers both outcomes.
    // The last two rows rely on it: Done ignores a stray value, and an unknown extra member is no
    // error.
    const auto read = support::json::decode<cli::sqlite_migration::SqliteMigrationProgress>(Json::parse(c.text));
    EXPECT_EQ(read ? std::string() : read.error(), c.refusal) << c.text;
  }
}

// Two events of the same name are sent to each listener. The first listener counts one. The second
// counts none, because the undecodable Nope uses up its single chance and the valid Done that
// follows finds no listener.
TEST_F(MountedEvents, OnceListenerHearsAtMostOneEvent) {
  mount();
  auto page = FakePage::open(app.app(), "loading", "orvella://localhost/");
  int completions = 0;
  ASSERT_TRUE(events::listen_once<init_progress::LoadingWindowComplete>(app.app(), [&](auto, auto) {
                ++completions;
              }).has_value());
  page.emit("loading-window-complete");
  page.emit("loading-window-complete");
  EXPECT_EQ(completions, 1);

  // A once-listener whose first event does not decode is gone all the same.
  int progress = 0;
  ASSERT_TRUE(events::listen_once<cli::sqlite_migration::SqliteMigrationProgress>(app.app(), [&](auto, auto) {
                ++progress;
              }).has_value());
  page.emit("sqlite-migration-progress", {{"type", "Nope"}});
  page.emit("sqlite-migration-progress", {{"type", "Done"}});
  EXPECT_EQ(progress, 0);
}

}  // namespace
