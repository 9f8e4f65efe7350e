// An application assembled as `run` assembles it, on the fake page's host, with
// every neighbouring subsystem replaced by a fake that records its calls and a
// manual clock for the start-up's time rules.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_store/secret_store_fake.hpp"
#include "src/app/lib.hpp"
#include "src/account_store/license.hpp"
#include "src/account/license_gate.hpp"
#include "src/log/logging.hpp"
#include "src/startup/startup_status.hpp"
#include "support/clock.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace startup_test {

using namespace std::chrono_literals;
using test_support::Json;

// What the fakes were asked, in order.
class Calls {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool contains(const std::string& call) const {
    const auto calls = all();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The connection task as the test drives it: it waits for a script.
using Script = std::function<support::Status(server::Connection&)>;

class FakeConnection {
 public:
  // Blocks until the start-up has spawned the connection task (bounded).
  bool started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, waits::bound(), [&] { return finisher_.has_value(); });
  }
  // Lets the connection task run `script` and end with its result.
  void finish(Script script) {
    ASSERT_TRUE(started()) << "the connection task never started";
    std::optional<runtime::OneshotSender<Script>> tx;
    {
      std::lock_guard lock(mutex_);
      tx = std::move(finisher_);
      finisher_.reset();
    }
    tx->send(std::move(script));
  }
  void arm(runtime::OneshotSender<Script> tx) {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // dropped at once: the task ends
    finisher_.emplace(std::move(tx));
    changed_.notify_all();
  }
  // Ends a task still waiting for its script, and any started later: the task
  // holds the application, and the fake that would wake it lives in the
  // application's own state, so left waiting it would keep both alive.
  void close() {
    std::optional<runtime::OneshotSender<Script>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped = std::move(finisher_);
    finisher_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<runtime::OneshotSender<Script>> finisher_;
  bool closed_ = false;
};

inline server::ServerReadyData service() {
  return server::ServerReadyData{"http://127.0.0.1:4096", std::string("orvella"), support::Secret("s3cret"), true};
}

// A connection that reports the service and succeeds.
inline Script connects() {
  return [](server::Connection& c) {
    c.progress.send(server::InitStep{server::InitStep::ServerConnecting{service()}});
    c.server_ready.set(service());
    return support::ok();
  };
}

inline Script fails_with(std::string error) {
  return [error](server::Connection& c) {
    c.server_ready.set(support::fail(error));
    return support::Status(support::fail(error));
  };
}

struct Options {
  bool signed_in = true;
  bool database_exists = true;
  bool migration_pending = false;
  bool dock_icon_throws = false;
  bool finish_tasks = true;
  bool device_authority = true;
  bool menu_bar_fails = false;
  bool account_store_invalid = false;  // the real account store load finds a broken file
  std::string detach_error = {};       // empty: the detach succeeds
};

class Harness {
 public:
  explicit Harness(Options options = {});
  ~Harness();

  host::App& app() { return fake_->app(); }
  test_support::FakeApp& fake() { return *fake_; }
  std::shared_ptr<support::ManualClock> clock() { return clock_; }
  Calls& calls() { return *calls_; }
  FakeConnection& connection() { return *connection_; }
  std::vector<std::string> created_webviews() const;

  startup_status::Status status();
  bool wait_phase(startup_status::Phase phase);
  bool wait_window(std::string_view label);
  // The text of the desktop log so far, once it holds `text` (bounded wait).
  bool wait_log(std::string_view text);
  // Signs in as the account session does after a completed sign-in.
  std::string sign_in();

 private:
  test_support::ScratchDir logs_;
  test_support::ScratchDir store_;
  std::shared_ptr<platform::secret_store::FakeSecretStore> secrets_ =
      std::make_shared<platform::secret_store::FakeSecretStore>();
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  std::shared_ptr<std::vector<std::string>> webviews_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> webviews_mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<test_support::FakeApp> fake_;
};

}  // namespace startup_test
