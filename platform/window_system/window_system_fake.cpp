/*
 * Answers window-system questions from one in-memory World, which is read from strict JSON or
 * handed over by the caller. Reading goes from load_world, which bounds the file, to parse_world,
 * which checks the root's members and passes each list row to a helper; the first error ends the
 * parse, so no half-read world gets out. FakeWindowSystem copies its answers out under mutex_, so
 * callers hold no reference into the world. Callbacks are kept apart under follows_mutex_ and run
 * once a change is done and mutex_ is free again. A callback may read the world while
 * follows_mutex_ is held, so follows_mutex_ must not be taken with mutex_ held.
 */
#include "platform/window_system/window_system_fake.hpp"

#include <algorithm>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>

#include "support/json.hpp"

namespace platform::window_system {

namespace {

using support::json::Json;

// Every member of `object` is one of `known`.
support::Status only_members(const Json& object, std::string_view what, std::initializer_list<std::string_view> known) {
  // The type test comes first because the loop below needs an object's keys; a list or a number in
  // the place of a row ends here with a message that names what was expected.
  if (!object.is_object()) return support::fail(std::string(what) + " must be an object");
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const auto name : known) found = found || key == name;
    if (!found) return support::fail(std::string(what) + " has an unknown member \"" + key + "\"");
  }
  return support::ok();
}

support::Result<bool> boolean_at(const Json& object, const char* key, bool fallback) {
  // Only a missing member takes the fallback. A member that is present but null is not a boolean
  // and fails, unlike "owner" or "entry", where null reads as absent.
  if (!object.contains(key)) return fallback;
  if (!object[key].is_boolean()) return support::fail(std::string("\"") + key + "\" must be true or false");
  return object[key].get<bool>();
}

support::Result<std::string> text_at(const Json& object, const char* key, std::string_view what) {
  // An empty text passes: only a missing member or another type is refused.
  if (!object.contains(key) || !object[key].is_string())
    return support::fail(std::string(what) + " needs the text \"" + key + "\"");
  return object[key].get<std::string>();
}

support::Result<std::int64_t> integer_at(const Json& object, const char* key, std::string_view what, std::int64_t low,
                                         std::int64_t high) {
  if (!object.contains(key) || !object[key].is_number_integer())
    return support::fail(std::string(what) + " needs the integer \"" + key + "\"");
  const auto& value = object[key];
  // A literal above the signed maximum, such as 9223372036854775808, is held as unsigned.
  // Comparing it as unsigned makes it fail against `high`; read as signed first, it would turn
  // negative.
  const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                                   : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
  if (!in_range) return support::fail(std::string(what) + ": \"" + key + "\" is out of range");
  return value.get<std::int64_t>();
}

support::Result<double> number_at(const Json& object, const char* key) {
  // Whole numbers and fractions both pass, so 10 and 10.5 are equally good coordinates, and a
  // negative x can place a window left of the origin.
  if (!object.contains(key) || !object[key].is_number()) return support::fail(std::string("bounds need the number \"") + key + "\"");
  return object[key].get<double>();
}

support::Result<Window> window_from(const Json& row) {
  // Unknown members are refused before any value is read, so a misspelt "onscreen" is an error and
  // does not quietly leave the window on screen.
  if (auto s = only_members(row, "a window", {"number", "owner", "layer", "onScreen", "bounds"}); !s) return support::fail(s.error());
  Window out;
  auto number = integer_at(row, "number", "a window", 0, std::numeric_limits<std::int64_t>::max());
  if (!number) return support::fail(number.error());
  out.number = static_cast<std::uint64_t>(*number);
  // A missing owner and a null one mean the same: out.owner is left as Window sets it up. A value
  // of any other kind has to pass as an integer.
  if (row.contains("owner") && !row["owner"].is_null()) {
    auto owner = integer_at(row, "owner", "a window", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!owner) return support::fail(owner.error());
    out.owner = *owner;
  }
  if (row.contains("layer")) {
    auto layer = integer_at(row, "layer", "a window", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    if (!layer) return support::fail(layer.error());
    out.layer = *layer;
  }
  auto on_screen = boolean_at(row, "onScreen", true);
  if (!on_screen) return support::fail(on_screen.error());
  out.on_screen = *on_screen;
  if (!row.contains("bounds")) return support::fail("a window needs its \"bounds\"");
  const auto& bounds = row["bounds"];
  if (auto s = only_members(bounds, "bounds", {"x", "y", "width", "height"}); !s) return support::fail(s.error());
  // The two arrays run in parallel: fields[i] receives the member called names[i], so a change of
  // order in one must be made in the other. All four members are required, since number_at has no
  // fallback.
  double* fields[] = {&out.bounds.x, &out.bounds.y, &out.bounds.width, &out.bounds.height};
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto value = number_at(bounds, names[i]);
    if (!value) return support::fail(value.error());
    *fields[i] = *value;
  }
  return out;
}

support::Result<RunningApplication> running_from(const Json& row) {
  if (auto s = only_members(row, "a running application", {"pid", "applicationId", "entry", "launched"}); !s)
    return support::fail(s.error());
  RunningApplication out;
  // The upper bound makes the narrowing cast below lossless: 4294967297 is refused here, where a
  // bare cast to 32 bits would give 1.
  auto pid = integer_at(row, "pid", "a running application", 1, std::numeric_limits<std::int32_t>::max());
  if (!pid) return support::fail(pid.error());
  out.pid = static_cast<std::int32_t>(*pid);
  auto id = text_at(row, "applicationId", "a running application");
  if (!id) return support::fail(id.error());
  out.application_id = std::move(*id);
  // Null counts as absent, which describes an application that has no installed entry. The same
  // holds for "launched" below.
  if (row.contains("entry") && !row["entry"].is_null()) {
    auto entry = text_at(row, "entry", "a running application");
    if (!entry) return support::fail(entry.error());
    out.entry = std::move(*entry);
  }
  if (row.contains("launched") && !row["launched"].is_null()) {
    auto launched = integer_at(row, "launched", "a running application", 0, std::numeric_limits<std::int64_t>::max());
    if (!launched) return support::fail(launched.error());
    out.launched = *launched;
  }
  return out;
}

support::Result<DesktopEntry> entry_from(const Json& row) {
  // All three texts are required, and `out` is filled only after each has been read.
  if (auto s = only_members(row, "an entry", {"id", "name", "path"}); !s) return support::fail(s.error());
  DesktopEntry out;
  auto id = text_at(row, "id", "an entry");
  if (!id) return support::fail(id.error());
  auto name = text_at(row, "name", "an entry");
  if (!name) return support::fail(name.error());
  auto path = text_at(row, "path", "an entry");
  if (!path) return support::fail(path.error());
  out.id = std::move(*id);
  out.name = std::move(*name);
  out.path = std::move(*path);
  return out;
}

}  // namespace

support::Result<World> parse_world(std::string_view text) {
  // The byte limit is given here as well as in load_world, so a text that never was a file is
  // bounded too. The documented shape nests four deep (root, list, window, bounds), which leaves
  // room under 8.
  auto parsed = support::json::parse_strict(text, {.max_bytes = world_file_bytes_limit, .max_depth = 8});
  if (!parsed) return support::fail("the window-system world is not valid JSON: " + parsed.error());
  const Json& root = *parsed;
  if (auto s = only_members(root, "the window-system world",
                            {"display", "windowManager", "session", "windows", "noWindowList", "running", "foreground",
                             "accessibility", "screenReadable", "entries"});
      !s)
    return support::fail(s.error());
  // Starts from World's defaults, and absent members leave them in place. The icons, the
  // activation settings and follows_windows have no member in a world file, so a parsed world has
  // them at their defaults; a test sets them on the World itself.
  World world;
  auto display = boolean_at(root, "display", true);
  if (!display) return support::fail(display.error());
  auto manager = boolean_at(root, "windowManager", true);
  if (!manager) return support::fail(manager.error());
  world.status = {*display, *manager, "a scripted desktop"};
  if (root.contains("session")) {
    if (!root["session"].is_string()) return support::fail("\"session\" must be a text");
    const auto name = root["session"].get<std::string>();
    bool known = false;
    // Matches by the text that session_name gives, so the spelling is kept in one place. A new
    // Session value must be added to this list and to the message below before a file can use it.
    for (const auto s : {Session::active, Session::inactive, Session::locked, Session::unavailable})
      if (session_name(s) == name) world.session = s, known = true;
    if (!known) return support::fail("\"session\" is not one of active, inactive, locked, unavailable");
  }
  // world.windows starts as an empty list, not as none, so the push_back below has a vector to add
  // to. The count is checked before the first row is read.
  if (root.contains("windows")) {
    if (!root["windows"].is_array()) return support::fail("\"windows\" must be a list");
    if (root["windows"].size() > world_windows_limit) return support::fail("\"windows\" holds too many windows");
    for (const auto& row : root["windows"]) {
      auto window = window_from(row);
      if (!window) return support::fail(window.error());
      world.windows->push_back(*window);
    }
  }
  auto no_list = boolean_at(root, "noWindowList", false);
  if (!no_list) return support::fail(no_list.error());
  // Runs after the windows are read, because it has to see whether there were any. An empty
  // "windows" list beside "noWindowList": true is accepted and still ends as no list, which
  // windows() reports as a failure, whereas an empty list is a successful answer.
  if (*no_list) {
    if (!world.windows->empty()) return support::fail("\"noWindowList\" and \"windows\" exclude each other");
    world.windows.reset();
  }
  if (root.contains("running")) {
    if (!root["running"].is_array()) return support::fail("\"running\" must be a list");
    if (root["running"].size() > world_windows_limit) return support::fail("\"running\" holds too many applications");
    for (const auto& row : root["running"]) {
      auto app = running_from(row);
      if (!app) return support::fail(app.error());
      world.running.push_back(std::move(*app));
    }
  }
  // The pid is not looked up among "running", so a world can put a process in front that it does
  // not list as an application.
  if (root.contains("foreground") && !root["foreground"].is_null()) {
    auto pid = integer_at(root, "foreground", "the window-system world", 1, std::numeric_limits<std::int32_t>::max());
    if (!pid) return support::fail(pid.error());
    world.foreground = static_cast<std::int32_t>(*pid);
  }
  auto accessibility = boolean_at(root, "accessibility", true);
  if (!accessibility) return support::fail(accessibility.error());
  world.accessibility = *accessibility;
  auto readable = boolean_at(root, "screenReadable", true);
  if (!readable) return support::fail(readable.error());
  world.screen_readable = *readable;
  if (root.contains("entries")) {
    if (!root["entries"].is_array()) return support::fail("\"entries\" must be a list");
    if (root["entries"].size() > entry_count_limit) return support::fail("\"entries\" holds more than 512 entries");
    for (const auto& row : root["entries"]) {
      auto entry = entry_from(row);
      if (!entry) return support::fail(entry.error());
      world.entries.push_back(std::move(*entry));
    }
  }
  return world;
}

support::Result<World> load_world(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return support::fail("cannot read the window-system world " + file.string());
  // Room for one byte more than the limit tells a file that is too large from one that just fits:
  // 4194304 bytes pass, while a longer file fills all 4194305 and is refused without being read to
  // its end.
  std::string text(world_file_bytes_limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early and puts the stream in a failed state,
  // which is expected here; gcount says how much arrived, and the zero padding after it is cut off
  // before parsing.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > world_file_bytes_limit) return support::fail("the window-system world is larger than 4 MiB");
  return parse_world(text);
}

void FakeWindowSystem::set_world(World world) {
  {
    // The inner scope frees mutex_ before the follows are told. A callback that asks for windows()
    // takes the same mutex, which is not recursive, and would otherwise block for good.
    std::lock_guard hold(mutex_);
    world_ = std::move(world);
  }
  tell_follows();
}

Status FakeWindowSystem::status() {
  std::lock_guard hold(mutex_);
  return world_.status;
}

support::Result<std::vector<Window>> FakeWindowSystem::windows() {
  std::lock_guard hold(mutex_);
  // Counted before the answer is known, so a look that fails for want of a list counts too.
  ++window_looks_;
  if (!world_.windows) return support::fail("no window list");
  return *world_.windows;
}

Session FakeWindowSystem::session() {
  std::lock_guard hold(mutex_);
  return world_.session;
}

std::vector<RunningApplication> FakeWindowSystem::running() {
  std::lock_guard hold(mutex_);
  return world_.running;
}

std::optional<std::int32_t> FakeWindowSystem::foreground() {
  std::lock_guard hold(mutex_);
  return world_.foreground;
}

bool FakeWindowSystem::accessibility_answers() {
  std::lock_guard hold(mutex_);
  return world_.accessibility;
}

bool FakeWindowSystem::screen_readable() {
  std::lock_guard hold(mutex_);
  return world_.screen_readable;
}

std::vector<DesktopEntry> FakeWindowSystem::entries() {
  std::lock_guard hold(mutex_);
  // The entry whose ID is own_entry is dropped when asked for, not when the world is read, so it
  // stays in world_.entries.
  std::vector<DesktopEntry> out;
  for (const auto& entry : world_.entries)
    if (entry.id != own_entry) out.push_back(entry);
  return out;
}

std::optional<std::string> FakeWindowSystem::icon_png(const DesktopEntry& entry) {
  std::lock_guard hold(mutex_);
  const auto found = world_.icons.find(entry.id);
  // An icon above the size limit is answered like a missing one, so the caller cannot tell the two
  // apart.
  if (found == world_.icons.end() || found->second.size() > icon_bytes_limit) return std::nullopt;
  return found->second;
}

support::Status FakeWindowSystem::activate(std::int32_t pid) {
  std::lock_guard hold(mutex_);
  // Recorded before any refusal, so activated() shows failed requests too. The scripted failure
  // then goes ahead of the lookup: with activation_failure set, even an unknown pid gets that
  // text. A foreground moved below is not announced to the follows.
  activated_.push_back(pid);
  if (world_.activation_failure) return support::fail(*world_.activation_failure);
  const bool known = std::any_of(world_.running.begin(), world_.running.end(),
                                 [pid](const RunningApplication& app) { return app.pid == pid; });
  if (!known) return support::fail("the process has no window to bring forward");
  if (world_.activation_moves_foreground) world_.foreground = pid;
  return support::ok();
}

// The handle for one registered callback: its lifetime is the registration's. It refers back to
// the system, which therefore has to outlive it.
class FakeWindowSystem::Follow final : public WindowFollow {
 public:
  Follow(FakeWindowSystem& system, std::uint64_t id) : system_(system), id_(id) {}
  ~Follow() override {
    // Waits for a tell_follows in progress on another thread, so once the destructor returns the
    // callback is no longer called. Dropping a follow from inside a callback would take the mutex
    // a second time on the same thread.
    std::lock_guard hold(system_.follows_mutex_);
    system_.follows_.erase(id_);
  }

 private:
  FakeWindowSystem& system_;
  std::uint64_t id_;
};

std::unique_ptr<WindowFollow> FakeWindowSystem::follow(std::uint64_t, std::function<void()> changed) {
  {
    // mutex_ is let go before follows_mutex_ is taken. Holding both here could deadlock with a
    // callback that, running under follows_mutex_, waits for mutex_. The window number is ignored:
    // a follow is told of changes to the world as a whole, whichever window it named.
    std::lock_guard hold(mutex_);
    if (!world_.follows_windows) return nullptr;
  }
  std::lock_guard hold(follows_mutex_);
  // Ids count up from 1 and are not used again after a drop, so an old handle cannot erase a newer
  // follow.
  const auto id = next_follow_++;
  follows_[id] = std::move(changed);
  return std::make_unique<Follow>(*this, id);
}

void FakeWindowSystem::tell_follows() {
  // Held for the whole pass, so the map cannot change under the loop. Callbacks run on the thread
  // that made the change, in the order they were registered, and must not themselves create, drop
  // or count follows.
  std::lock_guard hold(follows_mutex_);
  for (const auto& [id, changed] : follows_) changed();
}

std::size_t FakeWindowSystem::window_looks() const {
  std::lock_guard hold(mutex_);
  return window_looks_;
}

std::size_t FakeWindowSystem::follows() const {
  std::lock_guard hold(follows_mutex_);
  return follows_.size();
}

std::vector<std::int32_t> FakeWindowSystem::activated() const {
  std::lock_guard hold(mutex_);
  return activated_;
}

}  // namespace platform::window_system
