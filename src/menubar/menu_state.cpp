/*
 * Takes the page's task list for the menu, cleans and checks it, and holds the single action that
 * waits for the page. An update is validated in full before it is stored with its arrival time,
 * and then the wake-up is sent. That time is what later decides whether the list still counts as
 * fresh. In the other direction, the page reads the pending action and acknowledges it by id,
 * which is what clears it. A change of profile drops the tasks, the pending action and the time
 * together.
 */
#include "src/menubar/menu_state.hpp"

#include <set>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "support/utf8.hpp"

namespace menu_bar {

namespace {

// Characters the cleaner drops: C0 and C1 controls, DEL, and the
// bidirectional embeddings, overrides and isolates.
bool dropped_from_label(char32_t c) {
  // Tabs and newlines fall in the first range and vanish without leaving a space, so "a\tb"
  // becomes "ab".
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Accepts 1 to kMaxTaskId bytes of ASCII letters, digits, '_' and '-'; the explicit ranges keep
// the result independent of the locale.
bool task_id_valid(std::string_view id) {
  if (id.empty() || id.size() > kMaxTaskId) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<ComputerMenuState> menu_state_of(host::App& app) { return app.try_state<ComputerMenuState>(); }

}  // namespace

std::string_view destination_name(ComputerMenuDestination destination) {
  switch (destination) {
    case ComputerMenuDestination::open:
      return "open";
    case ComputerMenuDestination::computer_settings:
      return "computer-settings";
    case ComputerMenuDestination::history_settings:
      return "history-settings";
    case ComputerMenuDestination::history_app:
      return "history-app";
    case ComputerMenuDestination::history_clear:
      return "history-clear";
    case ComputerMenuDestination::task:
      return "task";
  }
  // Reached only by a value that matches no enumerator.
  return "open";
}

ComputerMenuState::ComputerMenuState(StateServices services)
    : services_(std::move(services)), wake_(runtime::watch<std::uint64_t>(0).first) {}

// A clock given in the services takes precedence over the platform's. Arrival times and the times
// they are compared with must come from the same clock.
std::shared_ptr<support::Clock> ComputerMenuState::clock(const host::App& app) const {
  return services_.clock ? services_.clock : platform::clock_of(app);
}

// Does nothing while the revision is unchanged, including when both are unset. The language and
// fresh flag survive a change, but without updated_at `current` returns false until another update
// is stored.
void synchronize_profile(Data& data, const std::optional<std::string>& revision) {
  if (data.profile == revision) return;
  data.update.tasks.clear();
  data.pending.reset();
  data.updated_at.reset();
  data.profile = revision;
}

// The limit counts code points, not bytes, and is applied before trimming, so leading spaces use
// it up: with limit 3, "  abc" keeps "  a" and returns "a".
std::string label(std::string_view text, std::size_t limit) {
  std::vector<char32_t> kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const auto c = support::utf8::decode(text, at, length);
    // Guarantees progress on input the decoder cannot advance over; otherwise the loop would never
    // end.
    if (length == 0) length = 1;
    at += length;
    if (!c || dropped_from_label(*c)) continue;
    if (kept.size() == limit) break;
    kept.push_back(*c);
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && support::utf8::is_white_space(kept[first])) ++first;
  while (last > first && support::utf8::is_white_space(kept[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = kept[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two-byte form: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// An unset fresh flag counts as false, and an age of exactly kFreshFor is still current.
bool current(const Data& data, support::Clock::Monotonic now) {
  return data.update.fresh.value_or(false) && data.updated_at && now - *data.updated_at <= kFreshFor;
}

support::json::OrderedJson update_json(const ComputerMenuUpdate& update) {
  support::json::OrderedJson tasks = support::json::OrderedJson::array();
  for (const auto& task : update.tasks) {
    support::json::OrderedJson t;
    t["id"] = task.id;
    t["title"] = task.title;
    t["state"] = std::string(support::json::enum_name(task.state));
    tasks.push_back(std::move(t));
  }
  support::json::OrderedJson j;
  j["language"] = update.language;
  // Unset and false produce the same JSON.
  j["fresh"] = update.fresh.value_or(false);
  j["tasks"] = std::move(tasks);
  return j;
}

// Every check runs before the state is changed, so one bad task rejects the whole update and
// leaves the stored one as it was. An unknown language is not an error and becomes "en".
support::Status computer_menu_update(host::App& app, std::shared_ptr<host::Webview>, ComputerMenuUpdate input) {
  auto state = menu_state_of(app);
  if (!state) return support::fail(std::string(kStateUnavailable));
  if (input.tasks.size() > kMaxTasks) return support::fail(std::string(kTooManyTasks));
  if (input.language != "en" && input.language != "zh" && input.language != "zht") input.language = "en";
  std::set<std::string, std::less<>> seen;
  for (auto& task : input.tasks) {
    if (!task_id_valid(task.id) || !seen.insert(task.id).second) return support::fail(std::string(kInvalidTask));
    task.title = label(task.title, kTitleLimit);
    // Checked after cleaning, so a title made only of spaces or control characters is rejected
    // too.
    if (task.title.empty()) return support::fail(std::string(kTaskTitle));
  }
  input.fresh = input.fresh.value_or(false);
  const auto now = state->clock(app)->now();
  TRY_STATUS(state->with(true, [&](Data& data) {
    data.update = std::move(input);
    data.updated_at = now;
  }));
  // Comes after the store, so whoever is woken finds the new update.
  state->wake();
  return support::ok();
}

// Returns zero or one action and leaves it in place, so repeated calls give the same one until it
// is acknowledged, replaced or dropped.
support::Result<std::vector<ComputerMenuAction>> computer_menu_pending(host::App& app, std::shared_ptr<host::Webview>) {
  auto state = menu_state_of(app);
  if (!state) return support::fail(std::string(kStateUnavailable));
  return state->with(true, [](Data& data) {
    std::vector<ComputerMenuAction> out;
    if (data.pending) out.push_back(*data.pending);
    return out;
  });
}

support::Status computer_menu_ack(host::App& app, std::shared_ptr<host::Webview>, std::string id) {
  auto state = menu_state_of(app);
  if (!state) return support::fail(std::string(kStateUnavailable));
  return state->with(false, [&](Data& data) {
    // Comparing ids keeps a late acknowledgement of an earlier action from clearing a newer one.
    if (data.pending && data.pending->id == id) data.pending.reset();
  });
}

}  // namespace menu_bar
