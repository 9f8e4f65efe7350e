// The headless backend: everything in-process, nothing on a screen.
//
// The loop is a plain wake-up flag on the main thread. Windows have no screen
// to be shown on, so they keep nothing beyond what host::Window keeps. A web
// view's page is whatever the PageFactory makes (tests plug in one that
// records what it is given and acts as the page); without one, a page takes
// what it is given and does nothing with it. Save dialogs are cancelled (there
// is nobody to answer them) and the status item is never shown. Every window
// is on one display (Options::monitor); there is no native pet surface. A test
// can make a window's system refuse requests (`refuse`), as a real one may.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "host/backend.hpp"

namespace host::headless {

class Backend final : public host::Backend {
 public:
  using PageFactory = std::function<std::unique_ptr<BackendWebview>(const WebviewSpec&)>;

  struct Options {
    PageFactory pages = {};  // empty: pages that do nothing
    // The one display every window is on.
    Monitor monitor = {Geometry{0, 0, 1920, 1080}, 1.0};
  };

  Backend();
  explicit Backend(Options options);

  std::string_view name() const override { return "headless"; }

  void run(std::function<void()> drain) override;
  void wake() override;
  void stop() override;

  std::unique_ptr<BackendWindow> create_window(const WindowSpec& spec) override;
  void register_scheme(const std::string& scheme) override;
  void present_save_dialog(const SaveDialogRequest& request, SaveDialogAnswer answer) override;
  void show_status_item(const StatusItemOptions& item) override;
  void remove_status_item(const std::string& id) override;

 private:
  Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool stopped_ = false;
};

// What a headless window's system refuses from now on: a change of its size,
// a change of its place (a request that changes both is refused when either
// part is), hiding it, and telling its place. Sizes and places are compared
// with the geometry the window was made with or last given.
struct Refusals {
  bool resize = false;
  bool move = false;
  bool hide = false;
  bool tell_position = false;
};
inline constexpr std::string_view kRefused = "the window system refused the request";

// Scripts `window` (a headless backend's window) to refuse `refusals`; false
// when it is no headless window.
bool refuse(BackendWindow* window, Refusals refusals);

}  // namespace host::headless
