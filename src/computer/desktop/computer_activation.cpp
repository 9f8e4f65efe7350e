#include "src/computer/desktop/computer_activation.hpp"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "support/json.hpp"
#include "support/owner_thread.hpp"
#include "support/runtime.hpp"

namespace computer::activation {

namespace ws = platform::window_system;

namespace {

// One call's shared box: the work and the waiting caller meet here, and
// whichever outlives the other keeps it alive.
struct ActivationBox {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  bool given_up = false;
  std::int32_t code = kFailed;
};

// Posts `act` and waits for its code until the deadline on the world's clock.
std::int32_t post_and_wait(const World& world, std::function<std::int32_t()> act) {
  auto box = std::make_shared<ActivationBox>();
  const bool queued = world.post([box, act = std::move(act)] {
    std::lock_guard hold(box->lock);
    if (box->given_up) return;  // the caller has answered 3: nothing may land now
    box->code = act();
    box->done = true;
    box->answered.notify_all();
  });
  if (!queued) return kFailed;
  std::unique_lock hold(box->lock);
  const bool answered = runtime::wait_on(*world.clock, world.clock->now() + kAnswerWait, [&](auto left) {
    return box->answered.wait_for(hold, left, [&] { return box->done; });
  });
  if (answered) return box->code;
  box->given_up = true;
  return kNoAnswer;
}

// The same file, by its canonical form where there is one.
bool same_entry_file(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  if (ea || eb) return a == b;
  return ca == cb;
}

// The installed entry at `path`, when it has the identifier `id`.
std::optional<ws::DesktopEntry> entry_at(ws::WindowSystem& system, const std::string& path, const std::string& id) {
  for (auto& entry : system.entries())
    if (same_entry_file(entry.path, path)) {
      if (ws::entry_identifier(entry.id) != id) return std::nullopt;
      return std::move(entry);
    }
  return std::nullopt;
}

// The owner thread of opening and activating: stopped and joined at exit.
support::owner_thread::OwnerThread& opener_thread() {
  static support::owner_thread::OwnerThread thread("computer-use-open", support::Clock::system());
  return thread;
}

// Binding of the C entry points.
std::mutex bound_lock;
std::weak_ptr<host::App> bound_app;

std::optional<World> bound_world() {
  std::shared_ptr<host::App> app;
  {
    std::lock_guard hold(bound_lock);
    app = bound_app.lock();
  }
  if (!app) return std::nullopt;
  return world_of(*app);
}

}  // namespace

std::int32_t open(const World& world, const char* application_path, const char* bundle_identifier) {
  if (world.on_main_thread()) return kWrongThread;
  if (application_path == nullptr || bundle_identifier == nullptr) return kWrongThread;
  const std::string path(application_path);
  const std::string id(bundle_identifier);
  // Checked before anything is posted: a path whose entry has another
  // identifier opens nothing.
  auto entry = entry_at(*world.window_system, path, id);
  if (!entry) return kFailed;
  return post_and_wait(world, [system = world.window_system, workspace = world.workspace, entry = std::move(*entry)] {
    // An application that runs already is neither started again nor brought
    // forward: opening stays in the background.
    for (const auto& running : system->running())
      if (running.entry && *running.entry == entry.id) return kDone;
    return workspace->launch(entry.path) ? kDone : kFailed;
  });
}

std::int32_t activate(const World& world, std::int32_t pid) {
  if (world.on_main_thread()) return kWrongThread;
  return post_and_wait(world, [system = world.window_system, pid] {
    bool found = false;
    for (const auto& running : system->running())
      if (running.pid == pid) {
        // Without an installed entry the process is no application to bring forward.
        found = running.entry.has_value();
        break;
      }
    if (!found) return kFailed;
    return system->activate(pid) ? kDone : kFailed;
  });
}

bool post_to_opener(std::function<void()> work) {
  auto& thread = opener_thread();
  if (thread.stopping()) return false;
  thread.post(std::move(work));
  return true;
}

std::optional<World> world_of(host::App& app) {
  auto facilities = app.try_state<platform::Facilities>();
  if (!facilities || !facilities->window_system || !facilities->workspace || !facilities->clock) return std::nullopt;
  World world;
  world.on_main_thread = [weak = app.weak_from_this()] {
    auto held = weak.lock();
    return held && held->on_main_thread();
  };
  world.window_system = facilities->window_system;
  world.workspace = facilities->workspace;
  world.clock = facilities->clock;
  world.post = post_to_opener;
  return world;
}

char* preview_anchor(host::App& app, void* window) {
  if (window == nullptr || !app.on_main_thread()) return nullptr;
  // Only a pointer that is one of the open windows is ever followed.
  std::shared_ptr<host::Window> own;
  for (auto& candidate : app.windows())
    if (static_cast<void*>(candidate.get()) == window) {
      own = std::move(candidate);
      break;
    }
  if (!own) return nullptr;
  const std::uint64_t number = own->number();
  if (number == 0) return nullptr;
  const std::string text = support::json::Json{{"main", number}}.dump();
  return ::strdup(text.c_str());
}

void bind(host::App& app) {
  std::lock_guard hold(bound_lock);
  bound_app = app.weak_from_this();
}

void unbind() {
  std::lock_guard hold(bound_lock);
  bound_app.reset();
}

}  // namespace computer::activation

extern "C" {

// No exception leaves through a C entry point: one is a failure.
std::int32_t ov_computer_open(const char* application_path, const char* bundle_identifier) {
  try {
    const auto world = computer::activation::bound_world();
    if (!world) return computer::activation::kFailed;
    return computer::activation::open(*world, application_path, bundle_identifier);
  } catch (...) {
    return computer::activation::kFailed;
  }
}

std::int32_t ov_computer_activate(std::int32_t pid) {
  try {
    const auto world = computer::activation::bound_world();
    if (!world) return computer::activation::kFailed;
    return computer::activation::activate(*world, pid);
  } catch (...) {
    return computer::activation::kFailed;
  }
}

char* ov_computer_preview_anchor(void* window) {
  try {
    std::shared_ptr<host::App> app;
    {
      std::lock_guard hold(computer::activation::bound_lock);
      app = computer::activation::bound_app.lock();
    }
    if (!app) return nullptr;
    return computer::activation::preview_anchor(*app, window);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
