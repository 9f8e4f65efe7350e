// An application with what a start of the local service needs: the typed
// events, the quit coordinator, the server state, a signed-in account and the
// layers of the service's environment as the test gives them (the stand-in's
// switches travel in the education layer).
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_store/secret_store_fake.hpp"
#include "src/service/cli.hpp"
#include "src/log/logging.hpp"
#include "src/app/typed_events.hpp"
#include "src/account_store/license.hpp"
#include "src/service/server.hpp"
#include "src/quit/task_shutdown.hpp"
#include "support/runtime.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/service_stand_in.hpp"
#include "tests/harness/waits.hpp"

namespace service_test {

using test_support::Json;
using namespace std::chrono_literals;

struct Options {
  cli::Pairs switches;  // the stand-in's switches and other education variables
  std::optional<cli::EnvMap> shell =
      cli::EnvMap{{"SHELL_ONLY", "from the login shell"}, {"RIDAVAVOVIZ_CLIENT", "shell value"}};
  bool signed_in = true;
  // The quit coordinator to manage (a default one when none) and the handler
  // of the application's run events.
  std::shared_ptr<task_shutdown::Shutdown> shutdown = {};
  host::App::RunHandler run_handler = {};
};

inline Options with_switches(cli::Pairs switches) {
  Options o;
  o.switches = std::move(switches);
  return o;
}

// A command line for support::process.
inline support::process::Options command(std::filesystem::path executable, std::vector<std::string> arguments) {
  support::process::Options o;
  o.executable = std::move(executable);
  o.arguments = std::move(arguments);
  return o;
}

class ServiceApp {
 public:
  explicit ServiceApp(Options options = {}) : app_(options.run_handler) {
    license::reset_for_tests();
    license::register_revisions(license::store_revisions());
    license::initialize_from(license::Storage{app_.app().dirs().app_data / std::string(license::kStoreFile),
                                              std::make_shared<platform::secret_store::FakeSecretStore>(),
                                              "edu.orvella.desk.account-store.v1"});
    if (options.signed_in) revision_ = license::write_for_tests(support::Secret("account-token")).value();
    auto& a = app_.app();
    events::mount(a, *events::registrations());
    task_shutdown::manage(a, options.shutdown ? options.shutdown : std::make_shared<task_shutdown::Shutdown>());
    auto [promise, ready] = runtime::shared_future<server::ServerReady>();
    ready_promise_ = std::move(promise);
    a.manage(server::ServerState(ready));
    cli::Launcher launcher;
    auto switches = options.switches;
    switches.emplace_back(test_support::kStandInRecord, record_file().string());
    switches.emplace_back("XDG_STATE_HOME", "/education/state");
    launcher.education = [switches](host::App&) -> support::Result<cli::Pairs> { return switches; };
    launcher.profile_opened = [] { return false; };
    launcher.private_volume = []() -> support::Result<cli::Pairs> {
      return support::fail("Private storage is locked");
    };
    launcher.shell_environment = [shell = options.shell] { return shell; };
    a.manage(std::move(launcher));
  }

  host::App& app() { return app_.app(); }
  test_support::FakeApp& fake() { return app_; }
  const std::string& revision() const { return revision_; }
  std::filesystem::path record_file() const { return scratch_ / "record.jsonl"; }
  const test_support::ScratchDir& scratch() const { return scratch_; }
  runtime::Promise<server::ServerReady> take_ready_promise() { return std::move(ready_promise_); }

  // The stand-in's record once it has written its start.
  std::optional<test_support::StandInRecord> record() const {
    std::optional<test_support::StandInRecord> written;
    (void)waits::until([&] { return (written = test_support::read_stand_in_record(record_file())).has_value(); });
    return written;
  }

 private:
  test_support::ScratchDir scratch_;
  test_support::FakeApp app_;
  std::string revision_;
  runtime::Promise<server::ServerReady> ready_promise_;
};

// Sets a variable of this process for one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The desktop log of one test in its scratch folder.
class ScopedLog {
 public:
  explicit ScopedLog(const std::filesystem::path& dir) {
    logging::reset_for_tests();
    auto guard = logging::init(dir, logging::InitOptions{.console_fd = -1, .panic_hook = false});
    EXPECT_TRUE(guard.has_value());
    if (guard) guard_.emplace(std::move(*guard));
  }
  ~ScopedLog() {
    guard_.reset();
    logging::reset_for_tests();
  }
  bool wait_for(std::string_view text) const {
    return waits::until([&] { return logging::get_logs().find(text) != std::string::npos; });
  }

 private:
  std::optional<logging::Guard> guard_;
};

// Every event of a stream until it ends (bounded in real time).
inline std::vector<cli::CommandEvent> drain(cli::EventStream& events) {
  return runtime::block_on([&]() -> runtime::Task<std::vector<cli::CommandEvent>> {
    std::vector<cli::CommandEvent> out;
    for (;;) {
      auto next = runtime::with_timeout(support::Clock::system(), waits::bound(), events.next());
      auto event = co_await std::move(next);
      if (!event || !*event) break;
      out.push_back(std::move(**event));
    }
    co_return out;
  }());
}

inline std::vector<std::string> stdout_lines(const std::vector<cli::CommandEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* line = std::get_if<cli::StdoutLine>(&e)) out.push_back(line->line);
  return out;
}

template <class T>
std::optional<T> wait_for(runtime::Task<T> task) {
  return runtime::block_on(runtime::with_timeout(support::Clock::system(), waits::bound(), std::move(task)));
}

// True once `pid` no longer runs (gone or a zombie waiting for its parent).
inline bool wait_gone(pid_t pid) {
  return waits::until([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  });
}

}  // namespace service_test
