/*
 * Shows the status item's menu, keeps it up to date and carries out what the user chooses in it.
 * `setup` installs the item and starts `refresh_task`, which repeats two steps: `snapshot` reads
 * the services into a `Snapshot`, and `refresh` installs a new menu when the signature differs
 * from the one last rendered. A choice goes from `handle_menu_event` to `action`, which calls a
 * service or has `route` leave a pending action for the main window, and then wakes the refresh.
 * Both paths meet in `ComputerMenuState`, which must be managed before `setup` runs.
 */
#include "src/menubar/menu_bar.hpp"

#include <cmath>

#include "host/app.hpp"
#include "support/png.hpp"
#include "src/commands/events.hpp"
#include "src/history/computer_history.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace menu_bar::native {

namespace {

constexpr std::string_view kMenuLog = "orvella_lib::menu_bar";
constexpr std::string_view kComputerUseUnavailable = "Computer Use is unavailable";
// The disc radii and the arrow's coordinates below are written for this side. `setup` also states
// it as the side of a logo that comes with the services.
constexpr int kIconSide = 64;

// The services the handler and the refresh task share (managed state).
struct Item {
  std::shared_ptr<const Services> services;
};

using Json = support::json::OrderedJson;

// Pairs become two-element arrays in list order, so a mere reordering of the apps also changes the
// signature.
Json pairs_json(const std::vector<AppPair>& pairs) {
  Json out = Json::array();
  for (const auto& [id, name] : pairs) out.push_back(Json::array({id, name}));
  return out;
}

// Null for no text keeps "no error" and "an empty error" apart in the signature.
Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// ---- the built-in bitmaps ----------------------------------------------------------

struct Rgba {
  std::uint8_t r, g, b, a;
};

// No bounds check: x and y must lie in 0 to 63. Rows follow each other with four bytes a pixel, so
// (1, 2) starts at byte (2 * 64 + 1) * 4 = 516.
void put_pixel(std::vector<std::uint8_t>& pixels, int x, int y, Rgba c) {
  auto* p = &pixels[static_cast<std::size_t>((y * kIconSide + x) * 4)];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

// Measures from the pixel's centre to the bitmap's centre at (32, 32), which keeps the disc
// symmetric. With radius 30, row 31 is covered from x = 2 (29.5 away across) to x = 61, leaving
// two clear pixels at each side.
bool inside_disc(int x, int y, double radius) {
  const double dx = x + 0.5 - kIconSide / 2.0;
  const double dy = y + 0.5 - kIconSide / 2.0;
  return dx * dx + dy * dy <= radius * radius;
}

// A pointer arrow: the triangle from its tip at (22, 14) down to (22, 46) and
// across to (44, 38), with a short tail.
bool inside_arrow(int x, int y) {
  const double px = x + 0.5;
  const double py = y + 0.5;
  if (px < 22 || py < 14) return false;
  // The factors are the slopes of the two slanted edges: 22 across for 24 down from the tip to
  // (44, 38), and 8 up for 22 across from (22, 46) to the same corner.
  const bool head = py <= 46 && (px - 22) <= (py - 14) * (22.0 / 24.0) && py <= 46 - (px - 22) * (8.0 / 22.0);
  // The tail is a band that leans right by 0.4 a row, clipped to its box: at height 36 it reaches
  // up to 34 across, at height 50 it begins past 31.6.
  const bool tail = px >= 30 && px <= 36 && py >= 36 && py <= 50 && std::abs((px - 30) - (py - 36) * 0.4) < 4;
  return head || tail;
}

// Later paint covers earlier paint: disc, arrow, then strokes. What lies outside the disc keeps
// its zero bytes and so stays transparent.
std::vector<std::uint8_t> disc_icon(Rgba disc, Rgba arrow, bool strokes) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kIconSide * kIconSide * 4), 0);
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      if (!inside_disc(x, y, 30)) continue;
      put_pixel(pixels, x, y, disc);
      if (inside_arrow(x, y)) put_pixel(pixels, x, y, arrow);
      // The strokes break up a ring between radius 22 and 27 along the diagonals, three painted
      // and six left out: x + y of 54 to 56 is painted (18 % 3 is 0), 57 to 62 is not.
      if (strokes && !inside_disc(x, y, 22) && inside_disc(x, y, 27) && ((x + y) / 3) % 3 == 0) {
        put_pixel(pixels, x, y, arrow);
      }
    }
  }
  return pixels;
}

// A failed encoding gives an empty vector instead of an error, so a badge that cannot be made does
// not stop the menu from being built.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t>& pixels) {
  auto encoded = support::png::encode(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()),
                                      kIconSide, kIconSide, support::png::PixelOrder::rgba, "menu icon");
  if (!encoded) return {};
  return {encoded->begin(), encoded->end()};
}

// Drawn and encoded on first use, then kept for the process. `submenu_entry` copies the bytes into
// each menu, so menus share nothing with this vector.
const std::vector<std::uint8_t>& computer_badge() {
  static const auto png = png_of(disc_icon({0xE4, 0xE6, 0xEA, 0xFF}, {0x20, 0x24, 0x2A, 0xFF}, false));
  return png;
}

const std::vector<std::uint8_t>& history_badge() {
  static const auto png = png_of(disc_icon({0x0F, 0x8C, 0x86, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, true));
  return png;
}

// Raw RGBA, unlike the two badges, because `setup` hands it over as `icon_rgba`.
std::vector<std::uint8_t> built_in_logo() {
  return disc_icon({0x3B, 0x4C, 0xCA, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, false);
}

// ---- the menu ----------------------------------------------------------------------

host::StatusMenuEntry separator_entry() { return {.separator = true}; }

host::StatusMenuEntry submenu_entry(std::string label, host::StatusMenu children,
                                    const std::vector<std::uint8_t>* icon) {
  host::StatusMenuEntry entry;
  entry.label = std::move(label);
  entry.children = std::move(children);
  if (icon) entry.icon_png = *icon;
  return entry;
}

// The status line puts an error before the collecting state, while the pause or resume row looks
// at collecting alone. A history that reports an error while it still collects is therefore shown
// as unavailable and can still be paused.
host::StatusMenu history_menu(const Snapshot& s, std::string_view lang) {
  host::StatusMenu m;
  std::string_view status;
  if (s.history_error) {
    status = text(lang, "History unavailable — open settings", "历史状态不可用，请打开设置", "歷史狀態無法取得，請開啟設定");
  } else if (s.history_collecting) {
    status = text(lang, "Recording allowed apps", "正在记录已授权应用", "正在記錄已授權應用程式");
  } else {
    status = text(lang, "History collection is paused", "历史记录已暂停", "歷史記錄已暫停");
  }
  m.push_back(item("history-status", std::string(status), false));
  if (s.history_collecting) {
    m.push_back(item("history-pause", std::string(text(lang, "Pause Computer History", "暂停历史记录", "暫停歷史記錄")), true));
  } else {
    // Resume is always listed when nothing is collected, but greyed out until `snapshot` finds the
    // conditions for it met; after `history_unavailable` it is greyed out too.
    m.push_back(item("history-resume", std::string(text(lang, "Resume Computer History", "恢复历史记录", "恢復歷史記錄")),
                     s.history_resumable));
  }
  if (!s.history_recent.empty()) {
    m.push_back(separator_entry());
    m.push_back(item("history-recents", std::string(text(lang, "Recents", "最近应用", "最近應用程式")), false));
    for (std::size_t i = 0; i < s.history_recent.size() && i < 5; ++i) {
      const auto& [id, name] = s.history_recent[i];
      // The app's id travels inside the item's id, and `action` cuts it out again after the same
      // "history-app-" prefix. Changing the prefix here means changing it there.
      m.push_back(item("history-app-" + id, label(name, 60), true));
    }
  }
  m.push_back(separator_entry());
  m.push_back(item("history-all", std::string(text(lang, "Show All History", "显示全部历史", "顯示全部歷史")), true));
  m.push_back(item("history-clear", std::string(text(lang, "Clear History…", "清空历史…", "清空歷史…")), true));
  m.push_back(item("history-settings", std::string(text(lang, "Settings…", "设置…", "設定…")), true));
  return m;
}

host::StatusMenu computer_menu(const Snapshot& s, std::string_view lang) {
  host::StatusMenu m;
  std::string_view status;
  // The order of these tests decides what the user reads. Paused comes first, so a pause known
  // from an earlier pass stays visible when the status can no longer be read; the error then
  // appears in its own row below.
  if (s.paused) {
    status = text(lang, "Computer Use is paused", "电脑操作已暂停", "電腦操作已暫停");
  } else if (s.control_error) {
    status = text(lang, "Status unavailable — open settings", "状态不可用，请打开设置", "狀態無法取得，請開啟設定");
  } else if (s.ready) {
    status = text(lang, "Authorized and ready", "已授权，可以操作", "已授權，可以操作");
  } else if (s.enabled) {
    status = text(lang, "Permission or an unlocked desktop is required", "需要权限或解锁桌面", "需要權限或解鎖桌面");
  } else {
    status = text(lang, "Computer Use is off", "电脑操作未启用", "電腦操作未啟用");
  }
  m.push_back(item("control-status", std::string(status), false));
  if (s.control_error) m.push_back(item("control-error", label(*s.control_error, 100), false));
  if (s.capture_name) {
    const auto sharing = s.capture_paused ? text(lang, "Sharing paused", "共享已暂停", "共享已暫停")
                                          : text(lang, "Currently sharing", "正在共享", "正在共享");
    m.push_back(item("capture-status", std::string(sharing) + ": " + label(*s.capture_name, 50), false));
  }
  // Enabled by `capture` and not by the name, so sharing that is still starting or can be
  // recovered can be stopped even when no window name is known.
  m.push_back(item("stop-sharing", std::string(text(lang, "Stop Sharing", "停止共享", "停止共享")), s.capture));
  if (s.paused) {
    m.push_back(item("control-resume", std::string(text(lang, "Resume Computer Use", "恢复电脑操作", "恢復電腦操作")), true));
  } else {
    // Pausing needs Computer Use to be enabled, whereas the resume row above is always enabled: a
    // pause can be lifted whatever the access settings say.
    m.push_back(item("control-pause", std::string(text(lang, "Pause Computer Use", "暂停电脑操作", "暫停電腦操作")),
                     s.enabled));
  }
  if (!s.recent.empty()) {
    m.push_back(separator_entry());
    m.push_back(item("recent-label", std::string(text(lang, "Recently used apps", "最近使用的应用", "最近使用的應用程式")), false));
    for (std::size_t i = 0; i < s.recent.size() && i < 5; ++i) {
      const auto& [id, name] = s.recent[i];
      m.push_back(item("control-app-" + id, label(name, 60), true));
    }
  }
  if (!s.allowed.empty() || s.all_apps) {
    host::StatusMenu allowed;
    if (s.all_apps) {
      allowed.push_back(item("all-apps", std::string(text(lang, "All applications allowed", "已允许所有应用", "已允許所有應用程式")), false));
    }
    for (std::size_t i = 0; i < s.allowed.size() && i < 8; ++i) {
      const auto& id = s.allowed[i];
      // The allowed list holds ids without names, so a name is borrowed from the recent apps,
      // including those past the five shown above. An app not found there is listed by its id.
      std::string name = id;
      for (const auto& [recent_id, recent_name] : s.recent) {
        if (recent_id == id) {
          name = recent_name;
          break;
        }
      }
      allowed.push_back(item("control-app-" + id, label(name, 60), true));
    }
    m.push_back(submenu_entry(std::string(text(lang, "Allowed applications", "已授权应用", "已授權應用程式")),
                              std::move(allowed), nullptr));
  }
  m.push_back(separator_entry());
  m.push_back(item("computer-settings", std::string(text(lang, "Permissions and Settings…", "权限与设置…", "權限與設定…")), true));
  return m;
}

void task_entries(host::StatusMenu& m, const ComputerMenuUpdate& update, bool stale) {
  const std::string_view lang = update.language;
  const auto task_item = [](const ComputerMenuTask& t) { return item("task-" + t.id, t.title, true); };
  // A stale update no longer vouches for what each task is doing, so the tasks are listed flat
  // under one heading, without their states.
  if (stale) {
    m.push_back(item("tasks-status", std::string(text(lang, "Tasks — status needs refresh", "任务 — 状态待更新", "任務 — 狀態待更新")), false));
    for (const auto& t : update.tasks) m.push_back(task_item(t));
    return;
  }
  struct Group {
    ComputerMenuTaskState state;
    const char* id;
    std::string_view label;
  };
  const Group groups[] = {
      {ComputerMenuTaskState::running, "tasks-running", text(lang, "Running", "正在执行", "正在執行")},
      {ComputerMenuTaskState::unread, "tasks-unread", text(lang, "Unread", "未读", "未讀")},
      {ComputerMenuTaskState::recent, "tasks-recent", text(lang, "Recent tasks", "最近任务", "最近任務")},
  };
  // The whole list is walked once per group, so groups keep the order above and tasks keep the
  // update's order within them. With A recent and B running, the rows are "Running", B, "Recent
  // tasks", A; "Unread" is left out because its heading is added only with its first task.
  for (const auto& g : groups) {
    bool header = false;
    for (const auto& t : update.tasks) {
      if (t.state != g.state) continue;
      if (!header) m.push_back(item(g.id, std::string(g.label), false));
      header = true;
      m.push_back(task_item(t));
    }
  }
}

// ---- the reads ---------------------------------------------------------------------

struct ComputerReads {
  // Each read starts out as a failure, so one that `read_computer` never reaches counts as failed
  // in `apply_computer` without a separate flag.
  support::Result<ControlRead> control = support::fail(std::string(kStatusUnavailable));
  support::Result<AccessRead> access = support::fail(std::string(kStatusUnavailable));
  support::Result<SharingRead> sharing = support::fail(std::string(kStatusUnavailable));
  support::Result<std::vector<AppPair>> recent = support::fail(std::string(kStatusUnavailable));
  bool trusted = false;
  bool active = false;
};

// Turns a service that was not provided into an ordinary failure; calling an empty `std::function`
// would throw instead.
template <class T, class F>
support::Result<T> read_or_unavailable(const F& read, host::App& app) {
  if (!read) return support::fail(std::string(kComputerUseUnavailable));
  return read(app);
}

// Runs in the blocking job that `snapshot` starts. Control and access come first because
// `apply_computer` drops the whole result when either fails, which makes the remaining reads
// pointless.
ComputerReads read_computer(host::App& app, const Services& services) {
  ComputerReads r;
  r.control = read_or_unavailable<ControlRead>(services.control_status, app);
  if (!r.control) return r;
  r.access = read_or_unavailable<AccessRead>(services.access, app);
  if (!r.access) return r;
  r.sharing = read_or_unavailable<SharingRead>(services.sharing, app);
  r.recent = read_or_unavailable<std::vector<AppPair>>(services.recent, app);
  // A service that is not provided counts as "no" here, which keeps `ready` false and does not
  // raise an error.
  r.trusted = services.trusted && services.trusted(app);
  r.active = services.session_active && services.session_active(app);
  return r;
}

// The control decision and the access settings decide whether Computer Use can
// be paused; a failing sharing or recents read only blanks its own fields.
void apply_computer(Snapshot& s, std::optional<ComputerReads> reads) {
  // No value means that the read threw. This return leaves the other fields as the previous pass
  // set them: a window that was being shared keeps its name and an enabled Stop Sharing row, and
  // `paused` keeps its last known value.
  if (!reads || !reads->control || !reads->access) {
    s.control_error = std::string(kStatusUnavailable);
    s.enabled = false;
    return;
  }
  s.paused = reads->control->paused;
  s.control_error = reads->control->error;
  s.enabled = reads->access->control_enabled;
  // All four must hold: control enabled, the app trusted, consent given for exactly the current
  // revision, and an active session. When control is enabled but another one is missing, the menu
  // asks for permission or an unlocked desktop.
  s.ready = reads->access->control_enabled && reads->trusted &&
            reads->access->consent_revision == kConsentRevision && reads->active;
  s.allowed = reads->access->allowed_apps;
  s.all_apps = reads->access->all_apps;
  if (reads->sharing) {
    s.capture = reads->sharing->active || reads->sharing->starting || reads->sharing->recoverable;
    s.capture_name = reads->sharing->name;
    s.capture_paused = reads->sharing->paused;
  } else {
    s.capture = false;
    s.capture_name.reset();
    s.capture_paused = false;
  }
  s.recent = reads->recent ? *reads->recent : std::vector<AppPair>{};
}

// For a failed status read, where nothing about the history is known. A failed listing of recent
// apps is milder: `snapshot` then empties the list and sets the error but keeps the collecting and
// resumable flags.
void history_unavailable(Snapshot& s, std::string message) {
  s.history_collecting = false;
  s.history_resumable = false;
  s.history_recent.clear();
  s.history_error = std::move(message);
}

runtime::Task<support::Result<HistoryRead>> history_status_default(host::App& app) {
  auto made = computer_history::menu_runtime(app);
  if (!made) co_return support::fail(made.error());
  auto history = std::move(*made);
  // `history` is a local of this coroutine, so the runtime it holds outlives the wait for the
  // status.
  auto reading = history->status();
  auto status = co_await std::move(reading);
  if (!status) co_return support::fail(status.error());
  HistoryRead read;
  read.collecting = status->collecting;
  read.accessibility = status->accessibility;
  // Both revisions are passed on uncompared; `snapshot` checks that they agree before it offers to
  // resume.
  read.consent_revision = status->consent_revision;
  read.preferences_consent_revision = status->preferences.consent_revision;
  read.allowed_apps = !status->preferences.allowed_apps.empty();
  read.error = status->error;
  co_return read;
}

runtime::Task<support::Result<std::vector<AppPair>>> history_recents_default(host::App& app) {
  auto listing = computer_history::recents_for_app(app);
  auto listed = co_await std::move(listing);
  if (!listed) co_return support::fail(listed.error());
  std::vector<AppPair> out;
  // The id goes first and the display name second, the order in which the menu takes a pair apart.
  for (const auto& a : *listed) out.emplace_back(a.bundle_id, a.application);
  co_return out;
}

// Drops the value and keeps the error, so pause and resume fit the status-only signature of the
// services. The task is taken by value and lives in this coroutine until it has finished.
template <class T>
runtime::Task<support::Status> status_only(runtime::Task<support::Result<T>> task) {
  auto result = co_await std::move(task);
  if (!result) co_return support::fail(result.error());
  co_return support::ok();
}

// Sharing outranks a pause, as the tip has room for one state. It depends on `capture` and
// `paused` alone, and both are part of the signature, so `refresh` cannot miss a change of the
// tip.
std::string tooltip_for(const Snapshot& s) {
  if (s.capture) return std::string(kProduct) + " — Sharing a window";
  if (s.paused) return std::string(kProduct) + " — Computer Use paused";
  return std::string(kProduct);
}

// Null until `setup` has managed an `Item`, which it does not do when it leaves early for lack of
// a screen. Callers must check.
std::shared_ptr<const Services> services_of(host::App& app) {
  auto held = app.try_state<Item>();
  return held ? held->services : nullptr;
}

// A failure that `work` returns keeps its own message; `failure` replaces only an exception. It is
// a view held across the wait, so it must point to text that outlives the task, such as a
// constant.
runtime::Task<support::Status> blocking_status(std::function<support::Status()> work, std::string_view failure) {
  auto job = runtime::blocking([work = std::move(work)] { return work(); });
  std::optional<support::Status> done;
  try {
    done = co_await std::move(job);
  } catch (...) {
    done.reset();
  }
  if (!done) co_return support::fail(std::string(failure));
  co_return std::move(*done);
}

}  // namespace

// ---- the snapshot and its signature ---------------------------------------------

support::json::OrderedJson snapshot_json(const Snapshot& s) {
  // A field that `menu` or `tooltip_for` shows must be written here. Were it left out, a change in
  // that field alone would give the same signature and `refresh` would keep the old menu.
  Json j;
  j["paused"] = s.paused;
  j["enabled"] = s.enabled;
  j["ready"] = s.ready;
  j["capture"] = s.capture;
  j["capture_name"] = optional_text_json(s.capture_name);
  j["capture_paused"] = s.capture_paused;
  j["control_error"] = optional_text_json(s.control_error);
  j["recent"] = pairs_json(s.recent);
  j["allowed"] = s.allowed;
  j["all_apps"] = s.all_apps;
  j["history_collecting"] = s.history_collecting;
  j["history_resumable"] = s.history_resumable;
  j["history_error"] = optional_text_json(s.history_error);
  j["history_recent"] = pairs_json(s.history_recent);
  return j;
}

// The stale flag is part of the text because the same tasks are drawn differently once they are
// stale: time alone can then call for a new menu.
std::string signature(const Snapshot& snapshot, const ComputerMenuUpdate& update, bool stale) {
  return "[" + snapshot_json(snapshot).dump() + "," + update_json(update).dump() + "," + (stale ? "true" : "false") +
         "]";
}

// Fills gaps only, so a function that the caller provides is kept. After `setup` the four history
// functions are always set.
Services with_history_defaults(Services services) {
  if (!services.history_status) services.history_status = history_status_default;
  if (!services.history_recents) services.history_recents = history_recents_default;
  if (!services.pause_history) {
    services.pause_history = [](host::App& app) { return status_only(computer_history::pause_for_app(app)); };
  }
  if (!services.resume_history) {
    services.resume_history = [](host::App& app) { return status_only(computer_history::resume_for_app(app)); };
  }
  return services;
}

// A language other than "zh" and "zht", the empty one included, gets English. The result is one of
// the views passed in, so it lives only as long as that argument's text.
std::string_view text(std::string_view language, std::string_view english, std::string_view simplified,
                      std::string_view traditional) {
  if (language == "zh") return simplified;
  if (language == "zht") return traditional;
  return english;
}

// Takes the bare id, the form `action` compares with, and adds the prefix by which
// `handle_menu_event` recognises this menu's items.
host::StatusMenuEntry item(std::string_view id, std::string label, bool enabled) {
  host::StatusMenuEntry entry;
  entry.id = std::string(kIdPrefix) + std::string(id);
  entry.label = std::move(label);
  entry.enabled = enabled;
  return entry;
}

host::StatusMenu menu(const Snapshot& snapshot, const ComputerMenuUpdate& update, bool stale) {
  const std::string_view lang = update.language;
  host::StatusMenu m;
  m.push_back(submenu_entry("Computer History", history_menu(snapshot, lang), &history_badge()));
  m.push_back(submenu_entry("Computer Use", computer_menu(snapshot, lang), &computer_badge()));
  m.push_back(separator_entry());
  // Without tasks the section goes together with its separator, so two separators never meet.
  if (!update.tasks.empty()) {
    task_entries(m, update, stale);
    m.push_back(separator_entry());
  }
  m.push_back(item("open", std::string(text(lang, "Open", "打开", "開啟")) + " " + std::string(kProduct), true));
  m.push_back(item("quit", std::string(text(lang, "Quit", "退出", "結束")) + " " + std::string(kProduct), true));
  return m;
}

runtime::Task<void> snapshot(host::App& app, const Services& services, Snapshot& s, bool slow) {
  // The job borrows `app` and `services` by reference, so the caller must keep both alive until
  // this coroutine ends; `refresh_task` does so with its own shared pointers.
  auto reading = runtime::blocking([&app, &services] { return read_computer(app, services); });
  std::optional<ComputerReads> reads;
  try {
    reads = co_await std::move(reading);
  } catch (...) {
    reads.reset();
  }
  apply_computer(s, std::move(reads));
  // A quick pass stops here and leaves the history fields as the last slow pass set them. This is
  // why `s` is updated in place and not built anew.
  if (!slow) co_return;

  if (!services.history_status) {
    history_unavailable(s, std::string(computer_history::kNotReady));
    co_return;
  }
  auto asking = services.history_status(app);
  auto status = co_await std::move(asking);
  if (!status) {
    history_unavailable(s, status.error());
    co_return;
  }
  s.history_collecting = status->collecting;
  // Resuming needs accessibility permission, consent in the preferences that matches the current
  // revision, and at least one allowed app.
  s.history_resumable =
      status->accessibility && status->preferences_consent_revision == status->consent_revision && status->allowed_apps;
  s.history_error = status->error;
  if (!services.history_recents) {
    s.history_recent.clear();
    co_return;
  }
  std::optional<support::Result<std::vector<AppPair>>> listed;
  // An exception ends as the general kRecentsFailed, a returned failure as its own message. In
  // both cases the error from the status read is overwritten; after a successful listing it
  // stands.
  try {
    auto listing = services.history_recents(app);
    listed = co_await std::move(listing);
  } catch (...) {
    listed.reset();
  }
  if (!listed) {
    s.history_recent.clear();
    s.history_error = std::string(kRecentsFailed);
  } else if (!*listed) {
    s.history_recent.clear();
    s.history_error = listed->error();
  } else {
    s.history_recent = std::move(**listed);
  }
}

runtime::Task<support::Status> refresh(host::App& app, ComputerMenuState& state, const Snapshot& s) {
  const auto now = state.clock(app)->now();
  struct Copy {
    bool changed = false;
    std::string signature;
    ComputerMenuUpdate update;
    bool stale = true;
  };
  // The callback only compares and copies; the menu is built afterwards from the copy. An update
  // that arrives meanwhile is not lost, since its signature will differ from the one recorded at
  // the end and the next pass draws it.
  auto copied = state.with(true, [&](Data& data) {
    Copy c;
    c.stale = !current(data, now);
    c.signature = signature(s, data.update, c.stale);
    // With an unchanged signature nothing reaches the host, so a pass without news leaves the
    // installed menu alone.
    if (c.signature == data.rendered) return c;
    c.changed = true;
    c.update = data.update;
    return c;
  });
  if (!copied) co_return support::fail(copied.error());
  if (!copied->changed) co_return support::ok();
  auto built = menu(s, copied->update, copied->stale);
  if (!app.status_item(kItemId)) co_return support::fail(std::string(kIconUnavailable));
  if (auto installed = app.set_status_menu(kItemId, std::move(built)); !installed) co_return installed;
  if (auto sized = size_badges(app); !sized) co_return sized;
  if (auto tip = app.set_status_tooltip(kItemId, tooltip_for(s)); !tip) co_return tip;
  // Recorded last, after each host call has succeeded. A failure above returns with the old
  // signature still in place, so the next pass tries the whole installation again.
  co_return state.with(false, [&](Data& data) { data.rendered = copied->signature; });
}

runtime::Task<void> refresh_task(std::shared_ptr<host::App> app, std::shared_ptr<ComputerMenuState> state,
                                 std::shared_ptr<const Services> services) {
  // The task holds the application only during a pass, so it ends with it.
  std::weak_ptr<host::App> weak = app;
  // Fetched while the application is still held, since the state needs it to find its clock.
  const auto clock = state->clock(*app);
  app.reset();
  auto woken = state->woken();
  // Lives across the passes, because quick passes and failed reads leave fields untouched and rely
  // on the earlier values.
  Snapshot current_snapshot;
  // Set one interval back, so that the very first pass already reads the history.
  auto last_slow = clock->now() - kSlowInterval;
  for (;;) {
    {
      // The inner block releases the application before the wait below. Held any longer, it would
      // be kept alive by a task that is merely sleeping.
      auto held = weak.lock();
      if (!held) co_return;
      const bool slow = clock->now() - last_slow >= kSlowInterval;
      auto reading = snapshot(*held, *services, current_snapshot, slow);
      co_await std::move(reading);
      if (slow) last_slow = clock->now();
      auto refreshing = refresh(*held, *state, current_snapshot);
      // A failed pass is logged and the loop goes on; only the end of the application ends it.
      if (auto done = co_await std::move(refreshing); !done) {
        support::log::warn(kMenuLog, kRefreshFailed, {{"message", done.error()}});
      }
    }
    auto wake = woken.changed();
    const bool early = (co_await runtime::with_timeout(clock, kPassInterval, std::move(wake))).has_value();
    // A wake makes the next pass a slow one. `handle_menu_event` wakes after each choice, so a
    // history that was just paused is read again at once and not after the slow interval.
    if (early) last_slow = clock->now() - kSlowInterval;
  }
}

// ---- menu choices ------------------------------------------------------------------

runtime::Task<support::Status> route(std::shared_ptr<host::App> app, ComputerMenuDestination destination,
                                     std::optional<std::string> bundle_id, std::optional<std::string> task_id) {
  auto state = app->try_state<ComputerMenuState>();
  if (!state) co_return support::fail(std::string(kStateUnavailable));
  // The fresh id tells two choices of the same destination apart. The state holds a single pending
  // action, so a newer choice replaces one still waiting.
  ComputerMenuAction act{support::crypto::uuid_v4(), destination, std::move(bundle_id), std::move(task_id)};
  // Stored before the window is reopened and the event is sent, so a page that was not there to
  // hear the event can still find the action. If reopening fails, the action stays pending and no
  // event goes out.
  if (auto stored = state->with(true, [&](Data& data) { data.pending = act; }); !stored) co_return stored;
  auto services = services_of(*app);
  if (services && services->reopen_main) {
    auto reopening = services->reopen_main(app);
    if (auto reopened = co_await std::move(reopening); !reopened) co_return reopened;
  }
  (void)events::emit(*app, act);
  co_return support::ok();
}

runtime::Task<support::Status> action(std::shared_ptr<host::App> app, std::string id) {
  auto state = app->try_state<ComputerMenuState>();
  if (!state) co_return support::fail(std::string(kStateUnavailable));
  // The callback changes nothing; the step matters for its failure, which ends the choice before
  // any service has been called.
  if (auto synced = state->with(true, [](Data&) {}); !synced) co_return synced;
  auto services = services_of(*app);
  const auto call = [&](const std::function<support::Status(host::App&)>& f) -> support::Status {
    if (!f) return support::fail(std::string(kComputerUseUnavailable));
    return f(*app);
  };
  using D = ComputerMenuDestination;
  if (id == "open") co_return co_await route(app, D::open, std::nullopt, std::nullopt);
  if (id == "quit") {
    app->request_exit(0);
    co_return support::ok();
  }
  if (id == "stop-sharing") {
    auto stop = services ? services->stop_sharing : nullptr;
    // Stopping runs as a blocking job, unlike pause and resume, which are called directly. The job
    // owns copies of `app` and `stop`, so it does not depend on this coroutine's locals.
    auto stopping = blocking_status([app, stop] {
      if (!stop) return support::Status(support::fail(std::string(kComputerUseUnavailable)));
      return stop(*app);
    }, kStopFailed);
    co_return co_await std::move(stopping);
  }
  if (id == "control-pause") co_return call(services ? services->pause_control : nullptr);
  if (id == "control-resume") co_return call(services ? services->resume_control : nullptr);
  if (id == "history-pause" || id == "history-resume") {
    if (!services) co_return support::fail(std::string(computer_history::kNotReady));
    // A reference into `services`, which stays valid during the wait because the local shared
    // pointer holds the object.
    const auto& f = id == "history-pause" ? services->pause_history : services->resume_history;
    if (!f) co_return support::fail(std::string(computer_history::kNotReady));
    auto changing = f(*app);
    co_return co_await std::move(changing);
  }
  if (id == "history-all") co_return co_await route(app, D::history_app, std::nullopt, std::nullopt);
  if (id == "history-clear") co_return co_await route(app, D::history_clear, std::nullopt, std::nullopt);
  if (id == "history-settings") co_return co_await route(app, D::history_settings, std::nullopt, std::nullopt);
  if (id == "computer-settings") co_return co_await route(app, D::computer_settings, std::nullopt, std::nullopt);
  constexpr std::string_view history_app = "history-app-";
  constexpr std::string_view control_app = "control-app-";
  constexpr std::string_view task = "task-";
  // What follows the prefix is the app's id: "history-app-abc" opens the history for "abc". An app
  // under "control-app-" leads to the Computer Use settings instead.
  if (id.starts_with(history_app)) {
    co_return co_await route(app, D::history_app, id.substr(history_app.size()), std::nullopt);
  }
  if (id.starts_with(control_app)) {
    co_return co_await route(app, D::computer_settings, id.substr(control_app.size()), std::nullopt);
  }
  if (id.starts_with(task)) {
    const std::string task_id = id.substr(task.size());
    // The menu on screen can be older than the task list, so the task is looked up again. If it
    // has gone, the user gets kTaskGone in a dialog and no action is left pending.
    auto known = state->with(false, [&](Data& data) {
      for (const auto& t : data.update.tasks) {
        if (t.id == task_id) return true;
      }
      return false;
    });
    if (!known) co_return support::fail(known.error());
    if (!*known) co_return support::fail(std::string(kTaskGone));
    co_return co_await route(app, D::task, std::nullopt, task_id);
  }
  // Unknown ids and those of plain rows, such as "history-status", do nothing and count as
  // success, so no dialog appears. "tasks-running" ends here as well, as it does not begin with
  // "task-".
  co_return support::ok();
}

void handle_menu_event(const std::shared_ptr<host::App>& app, const std::string& item_id) {
  // Items without this menu's prefix are none of its business and are ignored.
  if (!std::string_view(item_id).starts_with(kIdPrefix)) return;
  std::string rest = item_id.substr(kIdPrefix.size());
  // The choice may take longer than this call, so the task gets its own hold on the application
  // and its own copy of the id.
  runtime::spawn(
      [app, rest = std::move(rest)]() -> runtime::Task<void> {
        auto choosing = action(app, rest);
        auto done = co_await std::move(choosing);
        if (!done) {
          support::log::warn(kMenuLog, kActionFailed, {{"message", done.error()}});
          host::MessageDialogRequest request;
          request.kind = host::MessageKind::error;
          request.title = std::string(kProduct);
          request.message = done.error();
          auto services = services_of(*app);
          if (services && services->show_dialog) {
            services->show_dialog(*app, request);
          } else {
            // The fallback posts the dialog to the main thread with copies of what it needs, since
            // this task does not wait for it.
            app->post_to_main([app, request] { app->present_message_dialog(request, [](bool) {}); });
          }
        }
        // Done after a failure too, because a choice that failed halfway may still have changed
        // what the menu shows.
        if (auto state = app->try_state<ComputerMenuState>()) state->wake();
      },
      "menu-bar action");
}

// Nothing to size here, so it always succeeds. `setup` and `refresh` still pass on its status, and
// a failure from it would stop them.
support::Status size_badges(host::App&) { return support::ok(); }

support::Status setup(host::App& app, Services services) {
  auto state = app.try_state<ComputerMenuState>();
  if (!state) return support::fail(std::string(kStateUnavailable));
  // Without a screen the start-up goes on with no item, no handler and no refresh task, unless the
  // services ask for the menu regardless.
  if (!app.has_screen() && !services.without_screen) return support::ok();
  auto shared = std::make_shared<const Services>(with_history_defaults(std::move(services)));
  host::StatusItemOptions options;
  options.id = std::string(kItemId);
  options.tooltip = std::string(kProduct);
  options.icon_rgba = shared->logo.empty() ? built_in_logo() : shared->logo;
  options.icon_side = kIconSide;
  // A provisional menu from an empty snapshot, marked stale, gives the item something to show
  // until the first pass has read the services.
  options.menu = menu(Snapshot{}, ComputerMenuUpdate{}, true);
  // Managed before the handler is set, so that a choice made right away already finds the
  // services.
  app.manage(Item{shared});
  std::weak_ptr<host::App> weak = app.shared_from_this();
  // The handler is given to the application itself, so it holds a weak pointer; a strong one would
  // make the application keep itself alive.
  app.set_status_menu_handler([weak](const std::string& item_id) {
    if (auto held = weak.lock()) handle_menu_event(held, item_id);
  });
  TRY_STATUS(app.add_status_item(std::move(options)));
  TRY_STATUS(size_badges(app));
  // The desktop's status notifier host places the item; its rectangle is
  // never known here.
  support::log::debug(kMenuLog, kGeometryUnavailable, {{"error", "the status notifier host does not report it"}});
  // Started last: `refresh` fails while the status item does not exist, and a failure above leaves
  // no task running.
  runtime::spawn(refresh_task(app.shared_from_this(), state, shared), "menu-bar refresh");
  return support::ok();
}

}  // namespace menu_bar::native
