// What sits between the menu-bar menu and the main window's page: the task
// rows the page last reported, the account revision they belong to, the one
// menu action waiting for the page, and the signature of the menu last
// installed. One ComputerMenuState per application (managed state).
//
// Lock order: the state's mutex first, then the account store (the revision
// is read under it). The mutex is held only for short steps, never across a
// wait; an operation that fails while holding it leaves it unusable
// ("Menu state is unavailable").
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/guards/account_revision.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace menu_bar {

inline constexpr std::string_view kStateUnavailable = "Menu state is unavailable";
inline constexpr std::string_view kTooManyTasks = "Show no more than eight recent tasks";
inline constexpr std::string_view kInvalidTask = "The menu contains an invalid or duplicate task";
inline constexpr std::string_view kTaskTitle = "A menu task needs a title";
inline constexpr std::size_t kMaxTasks = 8;
inline constexpr std::size_t kMaxTaskId = 160;
inline constexpr std::size_t kTitleLimit = 80;
// Rows older than this count as stale (exactly this long still counts as current).
inline constexpr auto kFreshFor = std::chrono::seconds(60);

enum class ComputerMenuTaskState { running, unread, recent };
BOOST_DESCRIBE_ENUM(ComputerMenuTaskState, running, unread, recent)

struct ComputerMenuTask {
  std::string id;
  std::string title;
  ComputerMenuTaskState state = ComputerMenuTaskState::recent;
  bool operator==(const ComputerMenuTask&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuTask, (), (id, title, state))

// The page's task list; "fresh" is false when missing.
struct ComputerMenuUpdate {
  std::string language;
  std::optional<bool> fresh;
  std::vector<ComputerMenuTask> tasks;
  bool operator==(const ComputerMenuUpdate&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuUpdate, (), (language, fresh, tasks))

// What the page is to show; written as "open", "computer-settings",
// "history-settings", "history-app", "history-clear" and "task".
enum class ComputerMenuDestination { open, computer_settings, history_settings, history_app, history_clear, task };
std::string_view destination_name(ComputerMenuDestination destination);

// A menu choice that the page is to carry out; payload of "computer-menu-action".
struct ComputerMenuAction {
  std::string id;
  ComputerMenuDestination action = ComputerMenuDestination::open;
  std::optional<std::string> bundle_id;
  std::optional<std::string> task_id;
  bool operator==(const ComputerMenuAction&) const = default;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuAction, (), (id, action, bundle_id, task_id))

// The locked data.
struct Data {
  ComputerMenuUpdate update;  // language "" and no tasks before the first update
  std::string rendered;
  std::optional<std::string> profile;
  std::optional<ComputerMenuAction> pending;
  std::optional<support::Clock::Monotonic> updated_at;
};

// What the state needs of other subsystems; tests replace them.
struct StateServices {
  // The current account revision (none while signed out).
  std::function<support::Result<std::optional<std::string>>()> revision = license::current_revision;
  // The monotonic clock of `updated_at` and of the refresh loop; none: the
  // application's.
  std::shared_ptr<support::Clock> clock;
};

class ComputerMenuState {
 public:
  explicit ComputerMenuState(StateServices services = {});
  ComputerMenuState(const ComputerMenuState&) = delete;
  ComputerMenuState& operator=(const ComputerMenuState&) = delete;

  // Runs `step` with the data locked, the account rule applied first when
  // `synchronize` is set (the revision read under the lock). Fails with
  // kStateUnavailable when the lock is unusable, with the revision's message
  // when it cannot be read; a step that throws leaves the lock unusable.
  template <class F>
  auto with(bool synchronize, F&& step) -> support::Result<std::invoke_result_t<F&, Data&>>;

  // The refresh loop's wake-up: one stored permit.
  void wake() { wake_.send(wake_.borrow() + 1); }
  runtime::WatchReceiver<std::uint64_t> woken() const { return wake_.subscribe(); }

  const StateServices& services() const { return services_; }
  std::shared_ptr<support::Clock> clock(const host::App& app) const;

 private:
  license::PoisonMutex mutex_;
  Data data_;
  StateServices services_;
  runtime::WatchSender<std::uint64_t> wake_;
};

// Drops the task rows, the pending action and `updated_at` when `revision`
// differs from the one they belong to (absent equals absent).
void synchronize_profile(Data& data, const std::optional<std::string>& revision);

// Drops C0 and C1 controls and the bidirectional formatting characters, keeps
// the first `limit` characters left and trims white space at both ends.
std::string label(std::string_view text, std::size_t limit);

// Whether the rows count as current at `now`.
bool current(const Data& data, support::Clock::Monotonic now);

// The stored update as the menu signature writes it.
support::json::OrderedJson update_json(const ComputerMenuUpdate& update);

// The page commands.
support::Status computer_menu_update(host::App& app, std::shared_ptr<host::Webview> webview,
                                     ComputerMenuUpdate input);
support::Result<std::vector<ComputerMenuAction>> computer_menu_pending(host::App& app,
                                                                      std::shared_ptr<host::Webview> webview);
support::Status computer_menu_ack(host::App& app, std::shared_ptr<host::Webview> webview, std::string id);

// ---- template ---------------------------------------------------------------------

template <class F>
auto ComputerMenuState::with(bool synchronize, F&& step) -> support::Result<std::invoke_result_t<F&, Data&>> {
  using R = std::invoke_result_t<F&, Data&>;
  auto held = mutex_.lock();
  if (!held) return support::fail(std::string(kStateUnavailable));
  if (synchronize) {
    auto revision = services_.revision ? services_.revision() : support::Result<std::optional<std::string>>{};
    if (!revision) return support::fail(revision.error());
    synchronize_profile(data_, *revision);
  }
  if constexpr (std::is_void_v<R>) {
    step(data_);
    return support::ok();
  } else {
    return step(data_);
  }
}

}  // namespace menu_bar

namespace menu_bar {
// The words of a refused task record: not an object, a key that is none of its
// own, a required key missing; a mistyped value in the JSON library's words.
inline std::string menu_record_words(const support::json::Refusal& r) {
  using support::json::Fault;
  using support::json::fault_text;
  using Kind = support::json::Refusal::Kind;
  switch (r.kind) {
    case Kind::not_record:
      return fault_text(Fault::type_error, "expected an object");
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown field `" + r.key + "`");
    case Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`");
    default:
      return support::json::library_wording(r);
  }
}
}  // namespace menu_bar

// Both records: no other key, every key but "fresh" required, missing keys
// found before any value is read.
template <>
inline constexpr support::json::RecordRules support::json::record_rules<menu_bar::ComputerMenuTask> = {
    .name = "ComputerMenuTask",
    .refuse_unknown = true,
    .walk = support::json::Walk::keys_first,
    .wording = menu_bar::menu_record_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<menu_bar::ComputerMenuUpdate> = {
    .name = "ComputerMenuUpdate",
    .refuse_unknown = true,
    .walk = support::json::Walk::keys_first,
    .wording = menu_bar::menu_record_words};

namespace nlohmann {
// "fresh" is written as false when missing.
template <>
struct adl_serializer<menu_bar::ComputerMenuUpdate> : support::json::ReadStrictly<menu_bar::ComputerMenuUpdate> {
  template <class J>
  static void to_json(J& j, const menu_bar::ComputerMenuUpdate& value) {
    j = J::object();
    j["language"] = value.language;
    j["fresh"] = value.fresh.value_or(false);
    j["tasks"] = value.tasks;
  }
};

template <>
struct adl_serializer<menu_bar::ComputerMenuDestination> {
  template <class J>
  static void to_json(J& j, menu_bar::ComputerMenuDestination value) {
    j = std::string(menu_bar::destination_name(value));
  }
  template <class J>
  static void from_json(const J& j, menu_bar::ComputerMenuDestination& value) {
    using D = menu_bar::ComputerMenuDestination;
    for (const auto d : {D::open, D::computer_settings, D::history_settings, D::history_app, D::history_clear, D::task}) {
      if (j.is_string() && j.template get_ref<const std::string&>() == menu_bar::destination_name(d)) {
        value = d;
        return;
      }
    }
    throw support::json::Refused(
        support::json::fault_text(support::json::Fault::other_error, "unknown variant " + j.dump()));
  }
};
}  // namespace nlohmann
