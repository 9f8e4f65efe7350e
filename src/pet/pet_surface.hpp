// The native pet surface: the pet drawn on the host's overlay surface
// (host/overlay.hpp) inside the pet window above its page, and its
// conversation card. Its entry points (sync, clear, layout, paint), the lease
// check, the card height, the frame limits, and the pointer, key, menu and
// button rules that turn the user's input into actions for the pet page; the
// drawing, buttons and input region it gives the overlay come from the pet's
// rules (pet_surface_model). Main thread only, checked by every entry point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/overlay.hpp"
#include "src/pet/pet_surface_model.hpp"
#include "support/result.hpp"

namespace pet_surface {

using pet_surface_model::Json;
using pet_surface_model::Point;
using pet_surface_model::Rect;

// Why a sync failed, each with its text "The transparent pet surface could not
// be prepared (native status N)" and its number: off the main thread; a null
// window or page, or a snapshot that is not a JSON object; the window has no
// content view; no surface after installing; the window stays opaque.
enum class SyncFailure { off_main_thread = -2, no_window = -3, no_content = -4, not_made = -5, opaque = -6 };
support::Status failure(SyncFailure why);

// What the pet window asks of its surface.
class Surface {
 public:
  virtual ~Surface() = default;
  // Installs the surface in `window` above `page` (tearing down one that
  // belongs to another window) and gives it the snapshot (a JSON object's text).
  virtual support::Status sync(host::BackendWindow* window, host::BackendWebview* page, std::string_view snapshot) = 0;
  // Tears the surface down; nothing when there is none.
  virtual void clear() = 0;
  // The conversation card's height, 144 to 384, while the surface is expanded: true when it acted.
  virtual bool layout(std::uint16_t height) = 0;
  // The pet's image: encoded bytes (1 to 262,144), decoding to 1 to 512 pixels a side: true when drawn.
  virtual bool paint(std::string_view bytes) = 0;
};

// The surface over an overlay surface.
class Core final : public Surface, public host::overlay::Client {
 public:
  // `overlay` outlives the core (the backend's, or a test's).
  explicit Core(host::overlay::Surface& overlay);
  ~Core() override;

  support::Status sync(host::BackendWindow* window, host::BackendWebview* page, std::string_view snapshot) override;
  void clear() override;
  bool layout(std::uint16_t height) override;
  bool paint(std::string_view bytes) override;

  // ---- state ----
  bool installed() const { return installed_; }
  const Json& snapshot() const { return snapshot_; }
  const pet_surface_model::Frame* frame() const { return frame_ ? &*frame_ : nullptr; }
  // Rises with every frame painted or dropped.
  std::uint64_t frame_version() const { return frame_version_; }
  bool expanded() const { return expanded_; }
  bool hovered() const { return hovered_; }
  double card_height() const { return card_height_; }
  const pet_surface_model::Press& press_state() const { return press_; }
  pet_surface_model::PointerLog& pointer_log() { return log_; }

  // Delivers one action to the pet page (dropped without a lease or a page).
  void send(const Json& action);
  // Whether `local` takes pointer input (the pet or a visible button grown by 3).
  bool takes_input(Point local, Rect bounds) const;

  // ---- the overlay's client ----
  host::overlay::Look look() const override;
  std::vector<host::overlay::Shape> drawing(Rect bounds) const override;
  std::vector<host::overlay::Button> buttons(Rect bounds) const override;
  std::vector<host::overlay::PixelRect> input_region(int width, int height) const override;
  std::string label() const override;
  std::string tooltip() const override;
  std::vector<host::overlay::MenuItem> menu() const override;
  bool panel_open() const override { return expanded_; }
  Rect panel_frame(Rect window, Rect work_area) const override;
  Rect kept_frame(Rect frame, Rect work_area) const override;
  bool tracking() const override { return hovered_; }
  // The hover decision: nothing while a press is on.
  bool hover(Point local, Rect bounds) override;
  bool pressed() const override { return press_.pressed(); }
  bool moved() const override { return press_.moved(); }
  void press(Point screen, Point window_origin) override { press_.down(screen, window_origin); }
  host::overlay::DragStep drag(Point screen) override;
  // The release; a click sends the expand action.
  void release(Point screen) override;
  void abandon() override { press_.abandon(); }
  void activate() override { send(pet_surface_model::expand_action(true)); }
  void button_pressed(int tag) override;
  void menu_chosen(int tag) override { send(pet_surface_model::menu_action(tag)); }
  void close_requested() override { send(pet_surface_model::expand_action(false)); }
  bool logs_pointer() const override { return log_.on(); }
  void pointer_event(const host::overlay::PointerFacts& facts) override;

 private:
  void reset_state();

  host::overlay::Surface& overlay_;
  bool installed_ = false;
  Json snapshot_ = Json::object();
  std::optional<pet_surface_model::Frame> frame_;
  std::uint64_t frame_version_ = 0;
  bool expanded_ = false;
  bool hovered_ = false;
  double card_height_ = pet_surface_model::kCardHeight;
  pet_surface_model::Press press_;
  pet_surface_model::PointerLog log_{false, {}};
};

// ---- the application's surface ----
// One set here stands in for the one made over the backend's overlay (a
// test's scripted surface; null: none).
void set(host::App& app, std::shared_ptr<Surface> surface);
// The entries with the window's own web view: off the main thread sync fails
// with off_main_thread and the others do nothing (false); without a surface,
// a web view or a backend window sync fails with no_window.
support::Status sync(host::App& app, host::Window& window, std::string_view snapshot);
void clear(host::App& app);
bool layout(host::App& app, std::uint16_t height);
bool paint(host::App& app, std::string_view bytes);

}  // namespace pet_surface
