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
#include <string_view>

namespace computer_use_helper {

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

// The X display's panels: GTK 3 windows drawn with cairo, in the shared
// module libOrvellaPanels.so, which is loaded (and GTK with it) only when a
// panel is first needed; the helper itself never links GTK. `module` is the
// module's path; by default <bundle>/Contents/Frameworks/libOrvellaPanels.so
// of the helper's bundle. Without a display or the module nothing is shown.
std::shared_ptr<Panels> display_panels(std::optional<std::filesystem::path> module = std::nullopt);

// Where the helper finds its panels module, from its own executable's place.
std::filesystem::path default_panels_module();

}  // namespace computer_use_helper
