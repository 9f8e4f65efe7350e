// The pet's commands on the headless host with the manual clock, a scripted
// pet surface and the main page: what the pet command tests share.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/pet/companion_window.hpp"
#include "src/pet/pet_surface.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"

namespace pet_test {

using support::json::Json;
using namespace std::chrono_literals;

// The native pet surface as a test scripts it: answers `status` to sync and
// records what it was asked, with what the pet window showed at that moment.
class ScriptedSurface final : public pet_surface::Surface {
 public:
  struct Call {
    std::string what;      // "sync", "clear", "layout", "paint"
    std::string snapshot;  // sync only
    bool window_visible = false;
  };
  explicit ScriptedSurface(host::App& app) : app_(app) {}

  support::Status sync(host::BackendWindow*, host::BackendWebview*, std::string_view snapshot) override {
    auto pet = app_.window("companion-window");
    add({"sync", std::string(snapshot), pet && pet->is_visible()});
    std::lock_guard lock(mutex_);
    return status_;
  }
  void clear() override { add({"clear", {}, false}); }
  bool layout(std::uint16_t height) override {
    add({"layout " + std::to_string(height), {}, false});
    return true;
  }
  bool paint(std::string_view bytes) override {
    add({"paint " + std::to_string(bytes.size()), {}, false});
    std::lock_guard lock(mutex_);
    return paint_status_;
  }
  void answer_paint(bool status) {
    std::lock_guard lock(mutex_);
    paint_status_ = status;
  }

  void answer(support::Status status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void add(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  host::App& app_;
  mutable std::mutex mutex_;
  support::Status status_ = {};
  bool paint_status_ = true;
  std::vector<Call> calls_;
};

inline Json pet_payload() {
  return Json{{"selected", "dewey"},
              {"name", "Bun"},
              {"size", 64},
              {"tasks", Json::array({Json{{"id", "t1"}, {"title", "Draft"}, {"state", "working"}, {"label", "Now"}}})}};
}

class PetCommands : public ::testing::Test {
 public:
  void SetUp() override {
    companion_window::testing::reset();
    auto facilities = platform::fake_facilities();
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    app().set_command_handler(commands::make_command_builder());
    surface_ = std::make_shared<ScriptedSurface>(app());
    pet_surface::set(app(), surface_);
    main_.emplace(test_support::FakePage::open(app(), "main", "orvella://localhost/"));
  }
  void TearDown() override {
    fake_.stop();
    companion_window::testing::reset();
  }

  host::App& app() { return fake_.app(); }
  void fake_sync() { fake_.sync(); }
  void stop_app() { fake_.stop(); }
  test_support::FakePage& main_page() { return *main_; }
  test_support::FakePage pet_page() { return test_support::FakePage(app().webview("companion-window")); }
  std::shared_ptr<host::Window> pet_window() { return app().window("companion-window"); }

  std::string claim() {
    const auto reply = main_page().call("companion_window_claim");
    EXPECT_TRUE(reply.ok) << reply.error_text();
    return reply.ok ? reply.value.get<std::string>() : std::string();
  }
  test_support::CallResult sync(const std::string& lease, const Json& payload = pet_payload()) {
    return main_page().call("companion_window_sync", {{"lease", lease}, {"payload", payload}});
  }
  // What the state holds now, as the snapshot's JSON text.
  std::string state_text() {
    auto snapshot = companion_window::STATE().with([](companion_rules::State& s) { return s.snapshot(); });
    return snapshot ? companion_records::write(*snapshot).dump() : "broken";
  }
  static std::string outcome(const test_support::CallResult& reply) {
    return reply.ok ? std::string() : reply.error_text();
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto e : companion_window::recent_diagnostics()) out.emplace_back(companion_window::diagnostics::name(e));
    return out;
  }

  // Advances the clock by `step` and waits (boundedly) for the window watcher's
  // pass that wakes then to end, so what it cleared is cleared.
  void advance_through_watch_pass(std::chrono::milliseconds step) {
    const auto before = companion_window::testing::watch_passes();
    clock_->advance(step);
    (void)waits::until([&] { return companion_window::testing::watch_passes() != before; });
  }

  // Waits (real time, bounded) until the last event recorded is `event`.
  bool last_event_is(const std::string& event) const {
    return waits::until([&] {
      const auto seen = events();
      return !seen.empty() && seen.back() == event;
    });
  }

  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<ScriptedSurface> surface_;

 private:
  test_support::FakeApp fake_;
  std::optional<test_support::FakePage> main_;
};

}  // namespace pet_test
