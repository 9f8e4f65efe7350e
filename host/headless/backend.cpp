/*
 * Plays the window system in memory, without a screen. Windows keep the geometry they are given
 * and can be told through refuse() to turn requests down; their pages come from the options'
 * factory, or else ignore what they get. The loop sleeps on a condition variable until wake() or
 * stop() sets a flag under the mutex they share with run().
 */
#include "host/headless/backend.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace host::headless {

namespace {

// A page that takes what it is given and does nothing with it.
class SilentPage final : public BackendWebview {
 public:
  void navigate(const std::string&) override {}
  void reload() override {}
  void eval(const std::string&) override {}
  void deliver_event(const Event&) override {}
  void deliver_channel_message(std::uint32_t, const support::json::Json&) override {}
  void set_bounds(Geometry) override {}
  void set_visible(bool) override {}
  void close() override {}
};

// Numbers of headless windows: 1, 2, ... over the process, never reused.
std::atomic<std::uint64_t> headless_window_numbers{0};

class Window final : public BackendWindow {
 public:
  Window(Backend::PageFactory pages, Monitor monitor, bool rgba_visual, Geometry geometry)
      : pages_(std::move(pages)), monitor_(monitor), rgba_visual_(rgba_visual), geometry_(geometry) {}
  std::optional<Monitor> monitor() const override { return monitor_; }
  std::uint64_t number() const override { return number_; }
  void set_title(const std::string&) override {}
  support::Status set_visible(bool visible) override {
    std::lock_guard lock(mutex_);
    if (!visible && refusals_.hide) return support::fail(std::string(kRefused));
    return support::ok();
  }
  void focus() override {}
  support::Status set_geometry(Geometry geometry) override {
    std::lock_guard lock(mutex_);
    // Only what changes can be refused. With moves refused, 800x600 to 900x600 at the same corner
    // succeeds; with a new corner as well the whole request fails and the old size stays too.
    const bool resized = geometry.width != geometry_.width || geometry.height != geometry_.height;
    const bool moved = geometry.x != geometry_.x || geometry.y != geometry_.y;
    if ((resized && refusals_.resize) || (moved && refusals_.move)) return support::fail(std::string(kRefused));
    geometry_ = geometry;
    return support::ok();
  }
  std::optional<support::Result<std::pair<int, int>>> position() const override {
    std::lock_guard lock(mutex_);
    if (refusals_.tell_position) return support::Result<std::pair<int, int>>(support::fail(std::string(kRefused)));
    // None, not an error: the host then relies on the geometry it keeps itself.
    return std::nullopt;
  }
  void refuse(Refusals refusals) {
    std::lock_guard lock(mutex_);
    refusals_ = refusals;
  }
  // The visual asked for is the visual had; the material is only kept.
  bool rgba_visual() const override { return rgba_visual_; }
  support::Status set_material(WindowMaterial material) override {
    material_ = material;
    return support::ok();
  }
  WindowMaterial material() const override { return material_; }
  std::unique_ptr<BackendWebview> add_webview(const WebviewSpec& spec) override {
    // A missing factory and one that returns null both end in a silent page, so the caller always
    // gets a page.
    if (pages_) {
      if (auto page = pages_(spec)) return page;
    }
    return std::make_unique<SilentPage>();
  }
  void close() override {}

 private:
  Backend::PageFactory pages_;
  const Monitor monitor_;
  const bool rgba_visual_;
  WindowMaterial material_ = WindowMaterial::none;
  const std::uint64_t number_ = ++headless_window_numbers;
  mutable std::mutex mutex_;
  Geometry geometry_;
  Refusals refusals_;
};

}  // namespace

Backend::Backend() = default;

Backend::Backend(Options options) : options_(std::move(options)) {}

void Backend::run(std::function<void()> drain) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The flags are tested before sleeping, so a wake() made before run() still counts; three such
    // wakes give one drain.
    changed_.wait(lock, [&] { return woken_ || stopped_; });
    if (stopped_) return;
    // Cleared before the drain, so that a wake() during it causes another turn instead of being
    // lost.
    woken_ = false;
    // drain may call wake() or stop(), which take this same mutex; holding it here would deadlock.
    lock.unlock();
    drain();
    lock.lock();
  }
}

void Backend::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_one();
}

void Backend::stop() {
  std::lock_guard lock(mutex_);
  // Needs no notify when called inside drain: run() tests the flag before it sleeps again, and
  // returns even if a wake is pending.
  stopped_ = true;
}

std::unique_ptr<BackendWindow> Backend::create_window(const WindowSpec& spec) {
  return std::make_unique<Window>(options_.pages, options_.monitor, spec.options.rgba_visual, spec.options.geometry);
}

void Backend::register_scheme(const std::string&) {}

void Backend::present_save_dialog(const SaveDialogRequest&, SaveDialogAnswer) {}  // dropped: cancelled

void Backend::show_status_item(const StatusItemOptions&) {}

void Backend::remove_status_item(const std::string&) {}

// Replaces the window's whole set of refusals; false for null or another backend's window.
bool refuse(BackendWindow* window, Refusals refusals) {
  auto* headless = dynamic_cast<Window*>(window);
  if (!headless) return false;
  headless->refuse(refusals);
  return true;
}

}  // namespace host::headless
