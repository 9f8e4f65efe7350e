#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

#include "host/app.hpp"
#include "host/headless/backend.hpp"
#include "support/process.hpp"
#include "tests/harness/test_paths.hpp"
#include "host/errors.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using namespace std::chrono_literals;

// ---- managed states --------------------------------------------------------------

struct Gate {
  int revision = 0;
};
struct Unregistered {};

TEST(ManagedState, FirstRegistrationWinsAndMissingStateSaysNotRegistered) {
  FakeApp app;
  EXPECT_TRUE(app.app().manage(Gate{1}));
  EXPECT_FALSE(app.app().manage(Gate{2}));
  EXPECT_FALSE(app.app().manage_shared(std::make_shared<Gate>(Gate{3})));
  ASSERT_TRUE(app.app().state<Gate>().has_value());
  EXPECT_EQ((*app.app().state<Gate>())->revision, 1);

  const auto missing = app.app().state<Unregistered>();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "state not registered");
  EXPECT_EQ(app.app().try_state<Unregistered>(), nullptr);
}

// ---- native dialogs ---------------------------------------------------------------

// Asks for a save location from a worker thread, as a command's blocking job does.
std::future<support::Result<std::optional<std::string>>> ask_from_worker(host::App& app, std::string name) {
  return std::async(std::launch::async, [&app, name] {
    return app.ask_save_location(host::SaveDialogRequest{"Save image", name});
  });
}

// The answer of a dialog that must not fail.
std::optional<std::string> chosen(std::future<support::Result<std::optional<std::string>>> asked) {
  auto answer = asked.get();
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return std::nullopt;
  }
  return *answer;
}

TEST(SaveDialog, ThePresenterAnswersOnTheMainThreadNowOrLater) {
  FakeApp app;
  // No presenter: nobody can choose, so the dialog is cancelled.
  EXPECT_EQ(chosen(ask_from_worker(app.app(), "a.png")), std::nullopt);

  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<bool> on_main;
  std::optional<host::SaveDialogAnswer> held;
  app.app().set_save_dialog_presenter([&](const host::SaveDialogRequest& request, host::SaveDialogAnswer answer) {
    std::lock_guard lock(mutex);
    names.push_back(request.proposed_name);
    on_main.push_back(app.app().on_main_thread());
    if (request.proposed_name == "now.png")
      answer("file:///tmp/now.png");
    else if (request.proposed_name == "later.png")
      held.emplace(std::move(answer));
    // anything else: the answer is dropped unanswered
  });
  EXPECT_EQ(chosen(ask_from_worker(app.app(), "now.png")), "file:///tmp/now.png");
  EXPECT_EQ(chosen(ask_from_worker(app.app(), "dropped.png")), std::nullopt);

  // The user takes their time; the worker waits, with no time limit, until they answer.
  auto later = ask_from_worker(app.app(), "later.png");
  app.sync();
  EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(held.has_value());
    (*held)("file:///tmp/later.png");
    (*held)("file:///tmp/second-answer.png");  // only the first answer counts
  }
  EXPECT_EQ(chosen(std::move(later)), "file:///tmp/later.png");
  std::lock_guard lock(mutex);
  EXPECT_EQ(names, (std::vector<std::string>{"now.png", "dropped.png", "later.png"}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
}

TEST(SaveDialog, NeitherTheMainThreadNorAnEndedLoopCanWaitForIt) {
  FakeApp app;
  std::promise<support::Result<std::optional<std::string>>> from_main;
  app.app().post_to_main([&] { from_main.set_value(app.app().ask_save_location({"Save image", "a.png"})); });
  const auto refused = from_main.get_future().get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), host::errors::dialog_on_main_thread);

  app.stop();
  const auto gone = ask_from_worker(app.app(), "a.png").get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), host::errors::main_thread_gone);
}

// ---- windows ----------------------------------------------------------------------

TEST(Windows, ReCreatedWindowIsANewInstanceAndLabelsAreUnique) {
  FakeApp app;
  auto first = app.app().create_window({.label = "main", .url = "orvella://localhost/"});
  ASSERT_TRUE(first.has_value());
  const auto first_id = (*first)->instance_id();
  EXPECT_FALSE(app.app().create_window({.label = "main", .url = "x"}).has_value());
  EXPECT_FALSE((*first)->add_child_webview({.label = "main"}).has_value());
  auto second_window = app.app().create_window({.label = "other", .url = "x"});  // keeps the app open

  (*first)->destroy();
  EXPECT_EQ(app.app().window("main"), nullptr);
  EXPECT_EQ((*first)->webview()->window(), nullptr);
  auto again = app.app().create_window({.label = "main", .url = "orvella://localhost/"});
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)->instance_id(), first_id);
  EXPECT_EQ(app.app().window("main"), *again);
}

TEST(Windows, CloseRequestCanBePreventedAndFocusMovesBetweenWindows) {
  FakeApp app;
  auto main = *app.app().create_window({.label = "main", .url = "x"});
  auto loading = *app.app().create_window({.label = "loading", .url = "y"});
  EXPECT_TRUE(loading->is_focused());
  EXPECT_FALSE(main->is_focused());
  main->set_focus();
  EXPECT_TRUE(main->is_focused());
  EXPECT_FALSE(loading->is_focused());

  bool keep_open = true;
  int destroyed = 0;
  main->on_close_requested([&](host::Window&, host::CloseRequest& r) {
    if (keep_open) r.prevent_close();
  });
  main->on_destroyed([&](host::Window&) { ++destroyed; });
  EXPECT_FALSE(main->close());
  EXPECT_FALSE(main->is_closed());
  keep_open = false;
  EXPECT_TRUE(main->close());
  EXPECT_TRUE(main->is_closed());
  EXPECT_EQ(destroyed, 1);
}

// A change the window system refuses, or one asked of a closed window, fails
// and leaves the window as it was.
TEST(Windows, RefusedChangesFailAndLeaveTheWindowAsItWas) {
  FakeApp app;
  auto window = *app.app().create_window({.label = "main", .url = "x", .geometry = {10, 20, 300, 200}});
  auto refuse = [&](host::headless::Refusals refusals) {
    ASSERT_TRUE(host::headless::refuse(window->backend(), refusals));
  };
  refuse({.resize = true});
  EXPECT_FALSE(window->set_geometry({10, 20, 400, 300}));
  EXPECT_FALSE(window->set_geometry({30, 40, 400, 300})) << "a move with a new size";
  EXPECT_TRUE(window->set_geometry({30, 40, 300, 200})) << "a move alone";
  refuse({.move = true});
  EXPECT_FALSE(window->set_geometry({0, 0, 300, 200}));
  EXPECT_TRUE(window->set_geometry({30, 40, 400, 300}));
  EXPECT_EQ(window->geometry(), (host::Geometry{30, 40, 400, 300}));
  refuse({.tell_position = true});
  EXPECT_FALSE(window->position());
  refuse({.hide = true});
  EXPECT_EQ(window->position(), (std::pair{30, 40}));
  EXPECT_FALSE(window->hide());
  EXPECT_TRUE(window->is_visible());
  refuse({});
  EXPECT_TRUE(window->hide());
  EXPECT_FALSE(window->is_visible());

  auto other = *app.app().create_window({.label = "other", .url = "x"});  // keeps the app open
  window->destroy();
  EXPECT_FALSE(window->set_geometry({0, 0, 10, 10}));
  EXPECT_EQ(window->geometry(), (host::Geometry{30, 40, 400, 300}));
  EXPECT_FALSE(window->position());
  EXPECT_FALSE(window->hide());
}

TEST(Windows, ChildWebviewsAndPageStartScriptsOfPlugins) {
  FakeApp app;
  ASSERT_TRUE(app.app().register_plugin({.name = "app-store", .page_start_script = "window.__X__ = 1;"}).has_value());
  EXPECT_FALSE(app.app().register_plugin({.name = "app-store"}).has_value());
  auto window = *app.app().create_window(
      {.label = "main", .url = "orvella://localhost/", .page_start_scripts = {"window.own = 1;"}});
  auto child = window->add_child_webview({.label = "browser-panel", .url = "https://example.com/"});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE((*child)->is_window_webview());
  EXPECT_TRUE(window->webview()->is_window_webview());
  EXPECT_EQ(window->webviews().size(), 2u);
  EXPECT_EQ(FakePage(window->webview()).page_start_scripts(),
            (std::vector<std::string>{"window.__X__ = 1;", "window.own = 1;"}));
  EXPECT_EQ(FakePage(*child).page_start_scripts(), (std::vector<std::string>{"window.__X__ = 1;"}));
  (*child)->close();
  EXPECT_EQ(window->webviews().size(), 1u);
  EXPECT_EQ(app.app().webview("browser-panel"), nullptr);
}

// ---- events ------------------------------------------------------------------------

TEST(Events, EmitReachesEveryPageAndCoreListenersEmitToOnlyItsTarget) {
  FakeApp app;
  auto main = FakePage::open(app.app(), "main", "x");
  auto pet = FakePage::open(app.app(), "companion-window", "y");
  std::vector<Json> heard;
  app.app().listen("edu-session-changed", [&](const host::Event& e) { heard.push_back(e.payload); });

  ASSERT_TRUE(app.app().emit("edu-session-changed", {{"status", "signedIn"}}).has_value());
  ASSERT_TRUE(app.app().emit_to("main", "orvella:only-main", 1).has_value());
  EXPECT_EQ(main.events("edu-session-changed").size(), 1u);
  EXPECT_EQ(pet.events("edu-session-changed").size(), 1u);
  EXPECT_EQ(main.events("orvella:only-main").size(), 1u);
  EXPECT_TRUE(pet.events("orvella:only-main").empty());
  EXPECT_EQ(heard, std::vector<Json>{Json({{"status", "signedIn"}})});
}

TEST(Events, OnceListenerHearsOnlyTheFirstEventFromAPage) {
  FakeApp app;
  auto loading = FakePage::open(app.app(), "loading", "x");
  std::vector<std::string> sources;
  app.app().listen_once("loading-window-complete", [&](const host::Event& e) { sources.push_back(e.source); });
  loading.emit("loading-window-complete");
  loading.emit("loading-window-complete");
  EXPECT_EQ(sources, std::vector<std::string>{"loading"});
}

TEST(DomEvents, ScriptEscapesWhatCouldEndTheScriptOrTheString) {
  const std::string hostile = "</script><b>\u2028\u2029\"'";
  const auto script = host::dom_event_script("orvella:dictation</script>", {{"text", hostile}});
  for (const std::string_view forbidden : {"<", ">", "\u2028", "\u2029"}) {
    EXPECT_EQ(script.find(forbidden), std::string::npos) << forbidden << " in " << script;
  }
  EXPECT_EQ(script,
            "window.dispatchEvent(new CustomEvent(\"orvella:dictation\\u003c/script\\u003e\", { detail: "
            "{\"text\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u2028\\u2029\\\"'\"} }));");

  FakeApp app;
  auto page = FakePage::open(app.app(), "main", "x");
  ASSERT_TRUE(page.webview().dispatch_dom_event("orvella:x", {{"a", 1}}).has_value());
  EXPECT_EQ(page.scripts(), std::vector<std::string>{host::dom_event_script("orvella:x", {{"a", 1}})});
}

// ---- URL schemes and second launches ----------------------------------------------------

TEST(Schemes, RegisteredHandlerAnswersItsSchemeOnly) {
  FakeApp app;
  auto handler = [](host::App&, const host::SchemeRequest& r) {
    return host::SchemeResponse{200, {{"Content-Type", "text/html"}}, "for " + r.url};
  };
  ASSERT_TRUE(app.app().register_scheme("mcp-app", handler).has_value());
  EXPECT_FALSE(app.app().register_scheme("mcp-app", handler).has_value());
  EXPECT_FALSE(app.app().register_scheme("mcp-app:", handler).has_value());
  const auto ok = app.app().fetch_scheme({.url = "mcp-app://localhost/view"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "for mcp-app://localhost/view");
  EXPECT_FALSE(app.app().fetch_scheme({.url = "browser-panel://x"}).has_value());
}

TEST(SingleInstance, SecondLaunchReachesTheCallbackOnTheMainThread) {
  FakeApp app;
  std::promise<std::pair<bool, std::vector<std::string>>> seen;
  app.app().set_single_instance_callback([&](host::App& a, std::vector<std::string> args, std::string) {
    seen.set_value({a.on_main_thread(), std::move(args)});
  });
  app.app().second_instance({"OrvellaEdu", "--flag"}, "/tmp");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto [on_main, args] = f.get();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(args, (std::vector<std::string>{"OrvellaEdu", "--flag"}));
}

// ---- the main thread -----------------------------------------------------------------------

TEST(MainThread, RunOnMainFromARuntimeTaskAnswersTheTask) {
  FakeApp app;
  auto& a = app.app();
  const auto on_main = runtime::block_on(a.run_on_main([&] { return a.on_main_thread(); }));
  ASSERT_TRUE(on_main.has_value());
  EXPECT_TRUE(*on_main);
  EXPECT_FALSE(a.on_main_thread());

  auto throwing = a.run_on_main([]() -> int { throw std::runtime_error("on main"); });
  EXPECT_THROW(runtime::block_on(std::move(throwing)), std::runtime_error);

  app.stop();
  const auto after = runtime::block_on(a.run_on_main([] {}));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "the main thread is no longer running");
}

// ---- run events ---------------------------------------------------------------------------

struct Recorded {
  std::vector<std::pair<host::RunEventKind, std::optional<int>>> events;
  std::mutex mutex;
  void add(const host::RunEvent& e) {
    std::lock_guard lock(mutex);
    events.emplace_back(e.kind(), e.exit_code());
  }
  auto snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

using EventKind = host::RunEventKind;

TEST(RunEvents, ExitRequestCanBeHeldAndTheExitCodeComesOutOfRun) {
  auto record = std::make_shared<Recorded>();
  auto hold = std::make_shared<std::atomic<bool>>(true);
  FakeApp app([record, hold](host::App&, host::RunEvent& e) {
    record->add(e);
    if (e.kind() == EventKind::exit_requested && *hold) e.prevent_exit();
  });
  app.app().reopen();
  app.app().request_exit(3);
  app.sync();
  EXPECT_FALSE(app.wait_exit(0ms).has_value());
  *hold = false;
  app.app().request_exit(4);
  EXPECT_EQ(app.wait_exit(), 4);
  EXPECT_EQ(record->snapshot(),
            (std::vector<std::pair<EventKind, std::optional<int>>>{{EventKind::ready, std::nullopt},
                                                                   {EventKind::reopen, std::nullopt},
                                                                   {EventKind::exit_requested, 3},
                                                                   {EventKind::exit_requested, 4},
                                                                   {EventKind::exit, 4}}));
  EXPECT_FALSE(app.app().restart_requested());
}

TEST(RunEvents, ClosingTheLastWindowAsksToExitWithoutACode) {
  auto record = std::make_shared<Recorded>();
  FakeApp app([record](host::App&, host::RunEvent& e) { record->add(e); });
  auto main = *app.app().create_window({.label = "main", .url = "x"});
  auto pet = *app.app().create_window({.label = "companion-window", .url = "y"});
  pet->close();
  app.sync();
  EXPECT_FALSE(app.wait_exit(0ms).has_value());
  main->close();
  EXPECT_EQ(app.wait_exit(), 0);
  const auto events = record->snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], std::pair(EventKind::exit_requested, std::optional<int>()));
}

TEST(RunEvents, RestartEndsTheLoopAndSaysSo) {
  FakeApp app;
  app.app().request_restart();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(app.app().restart_requested());
}

TEST(RunEvents, TerminationSignalBecomesAnOrderlyExitRequest) {
  auto dirs = paths::Dirs{};
  auto app = host::App::create({dirs, true});
  auto record = std::make_shared<Recorded>();
  std::promise<void> ready;
  std::thread main([&] {
    app->run([&](host::App&, host::RunEvent& e) {
      record->add(e);
      if (e.kind() == EventKind::ready) ready.set_value();
    });
  });
  ready.get_future().wait();
  ASSERT_EQ(std::raise(SIGTERM), 0);
  main.join();  // the loop ends by itself
  EXPECT_EQ(record->snapshot(),
            (std::vector<std::pair<EventKind, std::optional<int>>>{
                {EventKind::ready, std::nullopt}, {EventKind::exit_requested, 0}, {EventKind::exit, 0}}));
}

// A second SIGTERM or SIGINT while the first one's exit is held ends the
// process only where the application asked for it.
TEST(Signals, ASecondSignalEndsAHeldQuitOnlyWhenAsked) {
  using namespace std::chrono_literals;
  for (const bool second_ends : {true, false}) {
    SCOPED_TRACE(second_ends ? "second signal ends" : "every signal is a request");
    support::process::Options options;
    options.executable = test_support::bin_dir() / "held_exit";
    if (second_ends) options.arguments = {"--second-signal-ends"};
    options.stdout_ = support::process::Stdio::pipe;
    auto child = support::process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    support::process::LineReader out(child->take_stdout(), 4096);
    const auto next_line = [&] {
      auto line = out.next(10s);
      return line && line->kind == support::process::LineReader::Kind::line ? line->text : std::string("(none)");
    };
    ASSERT_EQ(next_line(), "ready");
    ASSERT_TRUE(child->kill(SIGTERM).has_value());
    ASSERT_EQ(next_line(), "held");
    ASSERT_TRUE(child->kill(SIGINT).has_value());
    if (second_ends) {
      const auto status = child->wait_for(10s);
      ASSERT_TRUE(status.has_value() && status->has_value());
      EXPECT_EQ((*status)->code, 128 + SIGINT) << (*status)->describe();
    } else {
      EXPECT_EQ(next_line(), "held");
      ASSERT_TRUE(child->kill(SIGKILL).has_value());
      (void)child->wait_for(10s);
    }
  }
}

}  // namespace
