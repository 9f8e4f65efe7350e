// The helper's two small overlay panels over other applications' windows: the
// action marker and the monitoring badge. Both are borderless, never take the
// focus or a click (an empty input shape), are stacked directly above one
// target window, and are never a normal (layer 0) window of the window list.
//
// Geometry here is in the window-system space the marker and badge compute
// in: the origin at the bottom-left of the first screen, y growing upwards, in
// points; `screen_top` is that screen's maximum y. A backend converts a frame
// once, where it places its window (on X: y_x = top - y - height).
//
// Every call is made on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/capture/capture_preview.hpp"

namespace computer_use_helper::panels {

struct PanelPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PanelPoint&) const = default;
};

struct PanelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  bool operator==(const PanelRect&) const = default;
};

enum class PanelKind { marker, badge };

inline constexpr std::string_view kMarkerPanelTitle = "Orvella action feedback";
inline constexpr std::string_view kBadgePanelTitle = "Orvella monitoring";
inline constexpr std::string_view kBadgeAccessibleLabel = "Orvella is monitoring this window";
inline constexpr double kBadgeSide = 64;

class Panels {
 public:
  virtual ~Panels() = default;

  // The first screen's maximum y, or none when there is no screen.
  virtual std::optional<double> screen_top() = 0;

  // Whether the panel was created (create is called once, then it is reused).
  virtual bool exists(PanelKind kind) = 0;
  // Creates the panel, hidden, with its title (and, for the badge, its
  // accessible label) and a frame of (0, 0, 0, 0) (marker) or (0, 0, 64, 64)
  // (badge). False when no panel can be made (no display).
  virtual bool create(PanelKind kind) = 0;

  virtual void set_frame(PanelKind kind, PanelRect frame) = 0;
  virtual std::optional<PanelRect> frame(PanelKind kind) = 0;
  // The marker's arrow tip inside its view (view space: origin bottom-left).
  virtual void set_tip(PanelPoint tip) = 0;
  virtual void set_alpha(PanelKind kind, double alpha) = 0;
  // Shows the panel directly above the target window's top-level window.
  virtual void order_above(PanelKind kind, std::uint64_t window) = 0;
  // Hides the panel; it stays for the next show.
  virtual void order_out(PanelKind kind) = 0;
  virtual bool visible(PanelKind kind) = 0;
};

// The headless model: what is on screen, for tests and the fake facilities.
class HeadlessPanels final : public Panels {
 public:
  struct State {
    bool created = false;
    int creations = 0;
    bool visible = false;
    PanelRect frame;
    PanelPoint tip;
    double alpha = 1;
    std::optional<std::uint64_t> above;  // the window it was last ordered above
  };

  explicit HeadlessPanels(std::optional<double> top = 1000) : top_(top) {}

  std::optional<double> screen_top() override { return top_; }
  bool exists(PanelKind kind) override { return state(kind).created; }
  bool create(PanelKind kind) override;
  void set_frame(PanelKind kind, PanelRect frame) override { state(kind).frame = frame; }
  std::optional<PanelRect> frame(PanelKind kind) override;
  void set_tip(PanelPoint tip) override { marker_.tip = tip; }
  void set_alpha(PanelKind kind, double alpha) override { state(kind).alpha = alpha; }
  void order_above(PanelKind kind, std::uint64_t window) override;
  void order_out(PanelKind kind) override { state(kind).visible = false; }
  bool visible(PanelKind kind) override { return state(kind).visible; }

  void set_screen_top(std::optional<double> top) { top_ = top; }
  const State& state_of(PanelKind kind) const { return kind == PanelKind::marker ? marker_ : badge_; }

 private:
  State& state(PanelKind kind) { return kind == PanelKind::marker ? marker_ : badge_; }
  std::optional<double> top_;
  State marker_;
  State badge_;
};

// The previews panel: a borderless, transparent window laid exactly over the
// main application's window, kept above it, in which the previews stack is
// drawn. It takes pointer input only inside its input region (the cards and
// their toolbar). Its own geometry (the scene, the input region, pointer
// positions inside it) is in the stack's space: origin top-left, y down.
inline constexpr std::string_view kPreviewsPanelTitle = "Orvella Application Previews";
inline constexpr std::string_view kPreviewsPanelIdentifier = "orvella-computer-previews";
inline constexpr PanelRect kPreviewsPanelStart{0, 0, 900, 700};

// What the panel draws: the shown cards in paint order (the last on top) and
// the two toolbar controls (close, open original).
struct PreviewsScene {
  struct Card {
    PanelRect frame;  // the card frame; the image goes inside it, 12 points in
    bool front = false;
    std::uint32_t width = 0;  // the image's pixels
    std::uint32_t height = 0;
    std::shared_ptr<const std::string> png;  // the request's PNG bytes, or
    capture_preview::CaptureImage pixels;    // a live frame
    std::string label;                       // accessibility label
    std::string help;                        // accessibility help
  };
  struct Control {
    PanelRect frame;
    bool opens_application = false;
    bool hovered = false;
    bool pressed = false;
    bool enabled = true;
    bool hidden = true;
    std::string label;  // accessibility label and tooltip
  };
  std::vector<Card> cards;
  Control controls[2];
};

// Pointer and key input that reaches the panel (main thread).
class PreviewsPanelInput {
 public:
  virtual ~PreviewsPanelInput() = default;
  enum class Pointer { down, dragged, up, moved, entered, exited };
  // `screen` in the window-system space (origin bottom-left, y up).
  virtual void panel_pointer(Pointer kind, PanelPoint screen) = 0;
  // A key by its code (return 36, space 49, escape 53, arrows 123 to 126);
  // false when the panel's default handling applies.
  virtual bool panel_key(int code, bool shift) = 0;
  // An accessibility press on the card of that index in the scene.
  virtual void panel_press(std::size_t card) = 0;
  // An accessibility press on a toolbar control (the open-original one when
  // `opens`, else the close one); a hidden or disabled control ignores it.
  virtual void panel_control_press(bool opens) = 0;
};

class PreviewsPanel {
 public:
  virtual ~PreviewsPanel() = default;
  virtual std::optional<double> screen_top() = 0;
  // Makes the window, hidden, with kPreviewsPanelStart; false without a display.
  virtual bool create() = 0;
  virtual bool exists() = 0;
  // Releases the window (the next create makes a new one).
  virtual void destroy() = 0;
  virtual void set_frame(PanelRect frame) = 0;  // window-system space
  virtual std::optional<PanelRect> frame() = 0;
  // Shows it directly above the owner window (the X window id), transient for it.
  virtual void order_above(std::uint64_t owner) = 0;
  virtual void order_out() = 0;
  virtual bool visible() = 0;
  // Whether it is stacked anywhere above the owner window.
  virtual bool above(std::uint64_t owner) = 0;
  // Where pointer input is taken; none: every click falls through.
  virtual void set_input_region(const std::vector<PanelRect>& region) = 0;
  virtual void draw(const PreviewsScene& scene) = 0;
  // The pointer's position (window-system space), when known.
  virtual std::optional<PanelPoint> pointer_location() = 0;
  // Where the panel's input goes; null: nowhere.
  virtual void set_input(PreviewsPanelInput* input) = 0;
};

// The headless previews panel: what would be on screen, for tests.
class HeadlessPreviewsPanel final : public PreviewsPanel {
 public:
  struct State {
    bool created = false;
    int creations = 0;
    bool visible = false;
    PanelRect frame;
    std::optional<std::uint64_t> above;  // the owner it was last ordered above
    bool stacked = true;                 // still above it (a test lowers it)
    int orders = 0;                      // order_above calls
    std::vector<PanelRect> input_region;
    PreviewsScene scene;
    std::optional<PanelPoint> pointer;
  };

  explicit HeadlessPreviewsPanel(std::optional<double> top = 1000) : top_(top) {}

  std::optional<double> screen_top() override { return top_; }
  bool create() override;
  bool exists() override { return state_.created; }
  void destroy() override;
  void set_frame(PanelRect frame) override { state_.frame = frame; }
  std::optional<PanelRect> frame() override;
  void order_above(std::uint64_t owner) override;
  void order_out() override { state_.visible = false; }
  bool visible() override { return state_.created && state_.visible; }
  bool above(std::uint64_t owner) override { return state_.visible && state_.above == owner && state_.stacked; }
  void set_input_region(const std::vector<PanelRect>& region) override { state_.input_region = region; }
  void draw(const PreviewsScene& scene) override { state_.scene = scene; }
  std::optional<PanelPoint> pointer_location() override { return state_.pointer; }
  void set_input(PreviewsPanelInput* input) override { input_ = input; }

  State& state() { return state_; }
  PreviewsPanelInput* input() const { return input_; }

 private:
  std::optional<double> top_;
  State state_;
  PreviewsPanelInput* input_ = nullptr;
};

// The X display's previews panel, in the panels module (loaded on first use).
std::shared_ptr<PreviewsPanel> display_previews_panel(std::optional<std::filesystem::path> module = std::nullopt);

// The X display's panels: windows drawn with cairo (the badge's a GTK 3
// window, the marker's a plain X window), in the shared module
// libOrvellaPanels.so, which is loaded (and GTK with it) only when a
// panel is first needed; the helper itself never links GTK. `module` is the
// module's path; by default <bundle>/Contents/Frameworks/libOrvellaPanels.so
// of the helper's bundle. Without a display or the module nothing is shown.
std::shared_ptr<Panels> display_panels(std::optional<std::filesystem::path> module = std::nullopt);

// Where the helper finds its panels module, from its own executable's place.
std::filesystem::path default_panels_module();

}  // namespace computer_use_helper::panels
