#include "src/history/computer_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/config/identity.hpp"
#include "src/guards/profile.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"

namespace computer_history {

namespace {

support::Status history_fail(std::string_view message) { return support::fail(std::string(message)); }

// The answer of a blocking step; none when it ended abnormally (an exception).
template <class T, class F>
runtime::Task<std::optional<support::Result<T>>> on_worker(F work) {
  std::optional<support::Result<T>> answer;
  try {
    auto step = runtime::blocking([&]() -> support::Result<T> { return work(); });
    answer = co_await std::move(step);
  } catch (const std::exception&) {
    answer.reset();
  }
  co_return answer;
}

// The answer of a blocking step, or `abnormal` when it ended abnormally.
template <class T, class F>
runtime::Task<support::Result<T>> answered_on_worker(F work, std::string_view abnormal) {
  auto step = on_worker<T>(std::move(work));
  auto answer = co_await std::move(step);
  if (!answer) co_return support::fail(std::string(abnormal));
  co_return std::move(*answer);
}

}  // namespace

// ---- the runtime ---------------------------------------------------------------------

Runtime::Runtime(std::filesystem::path directory, std::string own, std::shared_ptr<store::Store> store,
                 Collector collector)
    : directory_(std::move(directory)),
      own_(std::move(own)),
      store_(store ? std::move(store) : std::make_shared<store::Store>(directory_)),
      collector_(std::move(collector)),
      wake_(runtime::watch<std::uint64_t>(0).first) {
  if (!collector_.clock) collector_.clock = support::Clock::system();
}

support::Status Runtime::current(std::uint64_t generation) const {
  if (generation_.load() != generation) return history_fail(kCollectionChanged);
  return support::ok();
}

support::Result<policy::ComputerHistoryPreferences> Runtime::preferences() const {
  const auto file = directory_ / std::string(kPreferencesFile);
  // Never through a link; never waiting on a pipe or device put in its place.
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return policy::ComputerHistoryPreferences{};
    return support::fail(std::string(kPreferencesUnavailable));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return support::fail(std::string(kPreferencesUnavailable));
  const auto bytes = support::read_all(fd.get(), kMaxPreferencesFile);
  if (!bytes) return support::fail(std::string(kPreferencesUnreadable));
  if (!*bytes) return support::fail(std::string(kPreferencesInvalid));
  // The limit is the file's own; the reader's only needs to let it through.
  const auto parsed = support::json::parse_strict(**bytes, {.max_bytes = kMaxPreferencesFile});
  if (!parsed) return support::fail(std::string(kPreferencesInvalid));
  auto decoded = support::json::decode<policy::ComputerHistoryPreferences>(*parsed);
  if (!decoded) return support::fail(std::string(kPreferencesInvalid));
  return policy::normalize(std::move(*decoded), own_);
}

void Runtime::error(std::optional<std::string> message) {
  auto held = error_lock_.lock();
  if (!held) return;
  last_error_ = std::move(message);
}

std::optional<std::string> Runtime::last_error() {
  auto held = error_lock_.lock();
  if (!held) return std::nullopt;
  return last_error_;
}

void Runtime::recorded(std::optional<std::int64_t> captured_at_ms) {
  auto held = recorded_lock_.lock();
  if (!held) return;
  last_recorded_ = captured_at_ms;
}

std::optional<std::int64_t> Runtime::last_recorded() {
  auto held = recorded_lock_.lock();
  if (!held) return std::nullopt;
  return last_recorded_;
}

bool Runtime::available() const { return collector_.available && collector_.available(); }

std::int64_t Runtime::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(collector_.clock->wall_now().time_since_epoch())
      .count();
}

support::Status Runtime::start() {
  auto held = task_lock_.lock();
  if (!held) return history_fail(kLifecycleUnavailable);
  if (task_) return history_fail(kAlreadyRunning);
  collecting_ = true;
  error(std::nullopt);
  auto [promise, ended] = runtime::shared_future<bool>();
  const auto generation = generation_.load();
  task_ = ended;
  runtime::spawn(
      [self = shared_from_this(), generation, promise = std::move(promise)]() mutable -> runtime::Task<void> {
        return self->sampling(generation, std::move(promise));
      },
      "computer_history_sampling");
  return support::ok();
}

runtime::Task<support::Status> Runtime::stop() {
  generation_.fetch_add(1);
  wake_.send(generation_.load());
  std::optional<runtime::SharedFuture<bool>> task;
  {
    auto held = task_lock_.lock();
    if (!held) co_return history_fail(kLifecycleUnavailable);
    task = std::exchange(task_, std::nullopt);
  }
  if (!task) {
    collecting_ = false;
    co_return support::ok();
  }
  auto wait = task->get();
  ++stops_waiting_;
  const auto ended = co_await std::move(wait);
  --stops_waiting_;
  if (!ended) co_return history_fail(kStopFailed);
  collecting_ = false;
  co_return support::ok();
}

void Runtime::disable(std::string reason) {
  error(std::move(reason));
  auto held = write_lock_.lock();
  if (!held) return;
  auto stored = preferences();
  if (!stored) return;
  stored->enabled = false;
  if (auto saved = store_->save(*stored); !saved) error(saved.error());
}

support::Status Runtime::sampling_tick(std::uint64_t generation) {
  TRY_STATUS(current(generation));
  if (!collector_.sample) return history_fail(kSamplingUnavailable);
  return collector_.sample(shared_from_this(), generation);
}

runtime::Task<void> Runtime::sampling(std::uint64_t generation, runtime::Promise<bool> ended) {
  // Collecting ends with the task, however it ends; the promise is set only
  // when it ends normally (an exception drops it unset).
  struct Ending {
    std::atomic<bool>& collecting;
    ~Ending() { collecting = false; }
  } ending{collecting_};
  auto woken = wake_.subscribe();
  for (;;) {
    if (generation_.load() != generation) break;
    auto wake = woken.changed();
    const auto early = co_await runtime::with_timeout(collector_.clock, kSamplingInterval, std::move(wake));
    if (early) continue;  // a fresh wait, unless the generation moved
    if (generation_.load() != generation) break;
    const auto stored = preferences();
    if (!stored) {
      error(stored.error());
      break;
    }
    if (!stored->enabled) break;
    if (stored->consent_revision != policy::kConsentRevision || !available()) {
      disable(std::string(kConsentWithdrawn));
      break;
    }
    bool normal = true;
    try {
      auto step = runtime::blocking([this, generation] { return sampling_tick(generation); });
      (void)co_await std::move(step);  // the sample's own answer is not looked at
    } catch (const std::exception&) {
      normal = false;
    }
    if (generation_.load() != generation) break;
    if (!normal) {
      disable(std::string(kCollectorStopped));
      break;
    }
    if (auto failed = last_error()) {
      disable(std::move(*failed));
      break;
    }
    if (!available()) {
      disable(std::string(kTrustWithdrawn));
      break;
    }
  }
  ended.set(true);
}

support::Result<ComputerHistoryStatus> Runtime::read_status() {
  auto held = write_lock_.lock();
  if (!held) return support::fail(std::string(kStorageUnavailable));
  ComputerHistoryStatus out;
  out.preferences = TRY(preferences());
  out.record_count = TRY(store_->count(now_ms(), out.preferences.retention_days));
  out.accessibility = available();
  out.collecting = collecting();
  auto recorded = recorded_lock_.lock();
  if (!recorded) return support::fail(std::string(kStatusUnavailable));
  auto errored = error_lock_.lock();
  if (!errored) return support::fail(std::string(kStatusUnavailable));
  out.last_recorded_at = last_recorded_;
  out.error = last_error_;
  return out;
}

runtime::Task<support::Result<ComputerHistoryStatus>> Runtime::status() {
  auto self = shared_from_this();
  auto read = answered_on_worker<ComputerHistoryStatus>([self] { return self->read_status(); }, kStatusFailed);
  co_return co_await std::move(read);
}

runtime::Task<support::Result<ComputerHistoryStatus>> Runtime::change(
    std::optional<policy::ComputerHistoryPreferences> preferences, bool clear) {
  auto locking = change_lock_.lock();
  auto change_held = co_await std::move(locking);
  {
    auto stopping = stop();
    const auto stopped = co_await std::move(stopping);
    if (!stopped) co_return support::fail(stopped.error());
  }
  policy::ComputerHistoryPreferences saved;
  if (preferences) {
    auto normalized = policy::normalize(std::move(*preferences), own_);
    if (!normalized) co_return support::fail(normalized.error());
    saved = std::move(*normalized);
    if (clear) {
      saved.enabled = false;
    } else if (saved.enabled && !available()) {
      disable(std::string(kTrustRequired));
      co_return support::fail(std::string(kTextAccessUnavailable));
    }
  } else {
    saved = this->preferences().value_or(policy::ComputerHistoryPreferences{});
    saved.enabled = false;
  }
  auto self = shared_from_this();
  auto step = on_worker<bool>(
      [self, saved, clear]() -> support::Result<bool> {
        auto held = self->write_lock_.lock();
        if (!held) return support::fail(std::string(kStorageUnavailable));
        if (!clear) TRY(self->store_->count(self->now_ms(), saved.retention_days));
        TRY_STATUS(self->store_->save(saved));
        if (clear) TRY_STATUS(self->store_->clear());
        return true;
      });
  const auto applied = co_await std::move(step);
  if (!applied) co_return support::fail(std::string(kChangeFailed));
  if (!*applied) {
    disable(applied->error());
    co_return support::fail(applied->error());
  }
  if (clear) recorded(std::nullopt);
  error(std::nullopt);
  if (saved.enabled) {
    if (auto started = start(); !started) co_return support::fail(started.error());
  }
  auto reading = status();
  co_return co_await std::move(reading);
}

// ---- the managed state ---------------------------------------------------------------

ComputerHistoryState::ComputerHistoryState(Neighbours neighbours) : neighbours_(std::move(neighbours)) {}

std::shared_ptr<Runtime> ComputerHistoryState::existing() const {
  std::lock_guard hold(mutex_);
  return runtime_;
}

support::Result<std::shared_ptr<Runtime>> ComputerHistoryState::runtime(host::App& app) {
  const auto root = private_storage::PROFILE.is_set() ? private_storage::root() : storage_root(app);
  if (!root) return support::fail(root.error());
  if (auto made = existing()) return made;
  Collector collector;
  collector.clock = platform::clock_of(app);
  const std::weak_ptr<host::App> weak = app.shared_from_this();
  if (neighbours_.sample)
    collector.sample = [weak, sample = neighbours_.sample](const std::shared_ptr<Runtime>& runtime,
                                                           std::uint64_t generation) -> support::Status {
      auto held = weak.lock();
      if (!held) return history_fail(kSamplingUnavailable);
      return sample(*held, runtime, generation);
    };
  if (neighbours_.available)
    collector.available = [weak, available = neighbours_.available] {
      auto held = weak.lock();
      return held && available(*held);
    };
  auto made = std::make_shared<Runtime>(*root / std::string(store::kHistoryFolder),
                                        std::string(identity::app_identifier), nullptr, std::move(collector));
  std::lock_guard hold(mutex_);
  if (!runtime_) runtime_ = std::move(made);  // the first one stored stays
  return runtime_;
}

runtime::Task<support::Status> ComputerHistoryState::restore(host::App& app) {
  if (!neighbours_.signed_in || !neighbours_.signed_in(app)) co_return support::ok();
  auto made = runtime(app);
  if (!made) co_return support::fail(made.error());
  auto history = std::move(*made);
  auto locking = history->change_lock().lock();
  auto held = co_await std::move(locking);
  if (history->collecting()) co_return support::ok();
  {
    auto stopping = history->stop();
    const auto stopped = co_await std::move(stopping);
    if (!stopped) co_return support::fail(stopped.error());
  }
  const auto stored = history->preferences();
  if (!stored) co_return support::fail(stored.error());
  if (!stored->enabled) co_return support::ok();
  if (history->available()) co_return history->start();
  history->disable(std::string(kRestoreWithoutTrust));
  co_return support::ok();
}

runtime::Task<support::Status> ComputerHistoryState::shutdown() {
  auto history = existing();
  if (!history) co_return support::ok();
  auto locking = history->change_lock().lock();
  auto held = co_await std::move(locking);
  auto stopping = history->stop();
  co_return co_await std::move(stopping);
}

support::Result<std::filesystem::path> storage_root(const host::App& app) {
  const auto& folder = app.dirs().app_data;
  if (folder.empty()) return support::fail(std::string(kNoSettingsFolder));
  return folder;
}

// ---- the menu ------------------------------------------------------------------------

support::Result<std::shared_ptr<Runtime>> menu_runtime(host::App& app) {
  TRY(private_storage::root());
  auto state = app.try_state<ComputerHistoryState>();
  if (!state) return support::fail(std::string(kNotReady));
  return state->runtime(app);
}

runtime::Task<support::Result<std::vector<ComputerHistoryApplication>>> recents_for_app(host::App& app) {
  auto made = menu_runtime(app);
  if (!made) co_return support::fail(made.error());
  auto history = std::move(*made);
  auto listing = answered_on_worker<std::vector<ComputerHistoryApplication>>(
      [history]() -> support::Result<std::vector<ComputerHistoryApplication>> {
        auto held = history->write_lock().lock();
        if (!held) return support::fail(std::string(kStorageUnavailable));
        const auto stored = TRY(history->preferences());
        return history->store().recents(history->now_ms(), stored.retention_days);
      },
      kRecentsFailed);
  co_return co_await std::move(listing);
}

runtime::Task<support::Result<ComputerHistoryStatus>> pause_for_app(host::App& app) {
  auto made = menu_runtime(app);
  if (!made) co_return support::fail(made.error());
  auto history = std::move(*made);
  auto changing = history->change(std::nullopt, false);
  co_return co_await std::move(changing);
}

runtime::Task<support::Result<ComputerHistoryStatus>> resume_for_app(host::App& app) {
  auto made = menu_runtime(app);
  if (!made) co_return support::fail(made.error());
  auto history = std::move(*made);
  auto stored = history->preferences();
  if (!stored) co_return support::fail(stored.error());
  stored->enabled = true;
  auto normalized = policy::normalize(std::move(*stored), identity::app_identifier);
  if (!normalized) co_return support::fail(normalized.error());
  auto changing = history->change(std::move(*normalized), false);
  co_return co_await std::move(changing);
}

// ---- the commands --------------------------------------------------------------------

namespace {

runtime::Task<support::Result<ComputerHistoryStatus>> history_change(
    host::App& app, State state, std::optional<policy::ComputerHistoryPreferences> preferences, bool clear) {
  if (preferences) {
    auto normalized = policy::normalize(std::move(*preferences), identity::app_identifier);
    if (!normalized) co_return support::fail(normalized.error());
    preferences = std::move(*normalized);
  }
  auto history = state->runtime(app);
  if (!history) co_return support::fail(history.error());
  auto changing = (*history)->change(std::move(preferences), clear);
  co_return co_await std::move(changing);
}

}  // namespace

runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_status(host::App& app,
                                                                              std::shared_ptr<host::Webview>,
                                                                              State state) {
  auto history = state->runtime(app);
  if (!history) co_return support::fail(history.error());
  auto reading = (*history)->status();
  co_return co_await std::move(reading);
}

runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_update(
    host::App& app, std::shared_ptr<host::Webview>, State state, policy::ComputerHistoryPreferences input) {
  auto changing = history_change(app, std::move(state), std::move(input), false);
  co_return co_await std::move(changing);
}

runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_pause(host::App& app,
                                                                             std::shared_ptr<host::Webview>,
                                                                             State state) {
  auto changing = history_change(app, std::move(state), std::nullopt, false);
  co_return co_await std::move(changing);
}

runtime::Task<support::Result<ComputerHistoryStatus>> computer_history_clear(host::App& app,
                                                                             std::shared_ptr<host::Webview>,
                                                                             State state) {
  auto changing = history_change(app, std::move(state), std::nullopt, true);
  co_return co_await std::move(changing);
}

runtime::Task<support::Result<policy::ComputerHistoryPage>> computer_history_query(host::App& app,
                                                                                   std::shared_ptr<host::Webview>,
                                                                                   State state,
                                                                                   policy::ComputerHistoryQuery input) {
  if (auto valid = input.validate(); !valid) co_return support::fail(valid.error());
  auto made = state->runtime(app);
  if (!made) co_return support::fail(made.error());
  auto history = std::move(*made);
  auto searching = answered_on_worker<policy::ComputerHistoryPage>(
      [history, query = std::move(input)]() -> support::Result<policy::ComputerHistoryPage> {
        auto held = history->write_lock().lock();
        if (!held) return support::fail(std::string(kStorageUnavailable));
        const auto stored = TRY(history->preferences());
        return history->store().query(query, history->now_ms(), stored.retention_days);
      },
      kQueryFailed);
  co_return co_await std::move(searching);
}

}  // namespace computer_history
