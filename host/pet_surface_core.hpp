// The native pet surface's entry points and state, over a window system's
// side (`Native`): the statuses of sync, the lease check, the card height of
// layout, the frame limits of paint, clear, and the pointer, key, menu and
// button rules that turn the user's input into actions for the pet page.
// A backend gives the Native (the WebKitGTK one draws it with GTK); a test
// gives one that records. Main thread only, checked by every entry point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/backend.hpp"
#include "host/pet_surface_model.hpp"

namespace host::pet {

class SurfaceCore;

// What a window system does for the surface.
class Native {
 public:
  virtual ~Native() = default;
  virtual bool on_main_thread() const = 0;
  // Whether `window` has a content view, the container of its page.
  virtual bool has_content(BackendWindow* window) const = 0;
  // The window the surface is installed in, null when none.
  virtual BackendWindow* window() const = 0;
  // Where the installed surface's pointer log goes (when the environment turns it on).
  virtual std::filesystem::path pointer_log_file() const = 0;
  // Makes the surface in `window` above `page` (the container once per
  // window); false when no surface could be made.
  virtual bool install(BackendWindow* window, BackendWebview* page) = 0;
  // Tears the surface down: the page back in the pet window, the card gone.
  virtual void dispose() = 0;
  // Not opaque, a clear background, no shadow, the pet's identifier; the surface shown.
  virtual void prepare_window() = 0;
  virtual bool window_opaque() const = 0;
  // Opens, places or closes the conversation card for the state.
  virtual void present() = 0;
  virtual bool has_card() const = 0;
  virtual void position_card() = 0;
  // Refreshes the buttons, the texts, the drawing and the input region.
  virtual void update() = 0;
  // Runs `script` in the pet page; nothing when the page is gone.
  virtual void evaluate(const std::string& script) = 0;
};

class SurfaceCore final : public PetSurface {
 public:
  explicit SurfaceCore(std::unique_ptr<Native> native);

  std::int32_t sync(BackendWindow* window, BackendWebview* page, std::string_view snapshot) override;
  void clear() override;
  std::int32_t layout(std::uint16_t height) override;
  std::int32_t paint(std::string_view bytes) override;

  // ---- state, for the Native ----
  bool installed() const { return installed_; }
  const Json& snapshot() const { return snapshot_; }
  const Frame* frame() const { return frame_ ? &*frame_ : nullptr; }
  // Rises with every frame painted or dropped.
  std::uint64_t frame_version() const { return frame_version_; }
  bool expanded() const { return expanded_; }
  bool hovered() const { return hovered_; }
  double card_height() const { return card_height_; }
  const Press& press() const { return press_; }
  PointerLog& pointer_log() { return log_; }
  Native& native() { return *native_; }

  // ---- input, from the Native ----
  // Delivers one action to the pet page (dropped without a lease or a page).
  void send(const Json& action);
  // The hover decision at `local` (surface coordinates, y up) in a surface of
  // `bounds`; true when `hovered` changed. Nothing while a press is on.
  bool hover(Point local, Rect bounds);
  // Whether `local` takes pointer input (the pet or a visible button grown by 3).
  bool takes_input(Point local, Rect bounds) const;
  void press_down(Point screen, Point window_origin) { press_.down(screen, window_origin); }
  Press::Step press_step(Point screen) { return press_.step(screen); }
  // The release; a click sends the expand action.
  void press_up(Point screen);
  void press_abandon() { press_.abandon(); }
  void key_activate() { send(expand_action(true)); }
  void accessible_press() { send(expand_action(true)); }
  void menu_chosen(int tag) { send(menu_action(tag)); }
  void control_pressed(int tag);
  void collapse_requested() { send(expand_action(false)); }

 private:
  void reset_state();

  std::unique_ptr<Native> native_;
  bool installed_ = false;
  Json snapshot_ = Json::object();
  std::optional<Frame> frame_;
  std::uint64_t frame_version_ = 0;
  bool expanded_ = false;
  bool hovered_ = false;
  double card_height_ = kCardHeight;
  Press press_;
  PointerLog log_{false, {}};
};

}  // namespace host::pet
