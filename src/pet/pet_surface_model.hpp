// The desktop pet surface's rules, apart from any window system: the values
// read from the pet state, the geometry (the pet's square, the hit test, the
// clamping, the card's frame, the hover buttons), the press / drag / release
// machine, the region that takes pointer input, the actions and the script
// that carries them into the pet page, and the pointer log's file rule.
//
// Coordinates are the overlay surface's (host/overlay.hpp): y grows upwards,
// the origin at the bottom left. Any thread; pure but for the log file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/overlay.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace pet_surface_model {

using support::json::Json;

using host::overlay::flip;
using host::overlay::PixelRect;
using host::overlay::Point;
using host::overlay::Rect;

// Whether the ellipse inscribed in `r` contains `p`.
bool ellipse_contains(Rect r, Point p);

// A decoded pet frame: straight-alpha RGBA rows, the top row first.
using Frame = host::overlay::Image;

// The largest frame side, and the largest encoded frame.
inline constexpr int kFrameSideLimit = 512;
inline constexpr std::size_t kFrameByteLimit = 262'144;

// Decodes a PNG (libpng, chunk CRCs not checked) into a frame. Fails with
// `undecodable` when libpng refuses the bytes, `unsafe` for a side outside 1
// to 512 pixels or no pixel data.
enum class DecodeFailure { undecodable, unsafe };
std::expected<Frame, DecodeFailure> decode_frame(std::string_view bytes);

// ---- values of the pet state (the snapshot as last synced) ----

struct Voice {
  std::optional<std::string> token;
  bool active = false;
  bool muted = false;
  bool output_muted = false;
  std::string state;
  bool attention = false;  // "attention" is a string (an empty one too)
};

const Json& payload_of(const Json& snapshot);
Voice voice_of(const Json& snapshot);
// The snapshot's "lease" string, none when absent or not a string.
std::optional<std::string> lease_of(const Json& snapshot);
// Only the exact locales "zh" and "zht" are Chinese.
bool chinese(const Json& snapshot);
// A task of the payload in state "attention", or the voice record's attention.
bool wants_attention(const Json& snapshot);

// The square the pet is drawn in: side min(size, bounds width - 16, bounds
// height - 42), centred, 30 above the bottom edge (size 80 when absent).
Rect pet_rect(Rect bounds, const Json& snapshot);

// The pet is hit at `p` (the frame drawn into `rect`) when the pixel drawn
// there has alpha above 0.06; without a frame, nothing is hit.
inline constexpr double kAlphaThreshold = 0.06;
bool surface_hit(Point p, Rect rect, const Frame* frame);
// The pet's own hit area: the frame's opaque pixels, or without a frame the
// ellipse of the pet's square inset by 12.
bool on_pet(Point p, Rect pet, const Frame* frame);

// `frame` moved (and if need be shrunk) inside `screen` with 8 of margin.
inline constexpr double kScreenMargin = 8;
Rect clamped_frame(Rect frame, Rect screen);
// The conversation card beside the pet window `anchor` on the work area
// `screen`: 320 wide, above the pet (8 apart) when it fits, else below, the
// right edges aligned, then clamped.
inline constexpr double kCardWidth = 320;
inline constexpr double kCardHeight = 384;
inline constexpr double kCardHeightMin = 144;
inline constexpr double kCornerRadius = 16;
Rect card_frame(Rect anchor, Rect screen, double height);

// ---- the hover buttons and the surface's texts ----

// A hover button; its identifier is "orvella-companion-" and a suffix, its icon a name of the desktop's icon theme.
using Control = host::overlay::Button;
inline constexpr double kControlSide = 24;
inline constexpr double kControlGrace = 3;  // around a visible button, pointer input still counts

std::array<Control, 4> controls(Rect bounds, const Json& snapshot, bool expanded, bool hovered);
// The action a press of button `tag` sends, none when it sends nothing.
std::optional<Json> control_action(int tag, const Json& snapshot, bool expanded);
// Whether the buttons show at all: hovered, expanded or a voice conversation running.
bool controls_shown(const Json& snapshot, bool expanded, bool hovered);

std::string surface_label(const Json& snapshot);
std::string surface_tooltip(const Json& snapshot);

using MenuItem = host::overlay::MenuItem;
std::array<MenuItem, 2> menu_items(const Json& snapshot);
Json menu_action(int tag);

Json expand_action(bool expanded);
Json hide_action();

// The script that dispatches `action` with the snapshot's lease into the pet
// page as "orvella:companion-native-action"; none without a lease (or an empty one).
std::optional<std::string> action_script(const Json& snapshot, const Json& action);

// ---- press, drag and release ----

inline constexpr double kDragThreshold = 5;

// The press state: where a press began (screen point and window origin), and
// whether it has travelled more than 5 since.
class Press {
 public:
  struct Step {
    bool moved = false;                  // the press counts as a move now
    bool started_moving = false;         // this step crossed the threshold
    std::optional<Point> origin;         // where the window goes (unclamped), when it moves
  };
  void down(Point screen, Point window_origin);
  // A drag step (also the release's position); nothing without a press.
  Step step(Point screen);
  // The release: true when it was a click (a press that never moved).
  bool up(Point screen);
  bool pressed() const { return press_.has_value(); }
  bool moved() const { return moved_; }
  // The press ends without a release of ours (the window system took the move over).
  void abandon() { press_.reset(); }

 private:
  struct Start {
    Point point;
    Point origin;
  };
  std::optional<Start> press_;
  bool moved_ = false;
};

// The region that takes pointer input, in the surface's pixels with y
// downwards (as a window system's input shape wants it): every pixel whose
// centre hits the pet, and each visible button grown by 3. Rows of runs.
std::vector<PixelRect> input_region(int width, int height, const Json& snapshot, const Frame* frame, bool expanded,
                                    bool hovered);

// ---- the pointer log ----

inline constexpr std::int64_t kPointerRecordLimit = 128;
inline constexpr std::uintmax_t kPointerLogLimit = 131'072;
inline constexpr std::string_view kPointerLogName = "orvella-pet-pointer.log";
inline constexpr std::string_view kPointerDebugVariable = "ORVELLA_PET_POINTER_DEBUG";

// Whether the environment turns the log on (exactly "1").
bool pointer_debug_from_environment();

using PointerKind = host::overlay::PointerKind;

// One surface's log: at most 128 records, each one line of sorted-key JSON
// appended to the file, which is replaced whole by the new line once it is
// larger than 131,072 bytes. Every failure is silent.
class PointerLog {
 public:
  PointerLog(bool on, std::filesystem::path file) : on_(on), file_(std::move(file)) {}
  bool on() const { return on_; }
  // Whether a record is to be composed for this event: the log is on, the
  // count is below the limit and the event concerns the pet (a press inside
  // the pet window's frame since, an event of the pet window, or a press of
  // the surface). Updates the tracking.
  bool wants(PointerKind kind, bool in_pet_frame, bool of_pet_window, bool surface_pressed);
  // Counts the record and writes it (the count rises also when the write fails).
  void write(PointerKind kind, const Json& record);
  std::int64_t count() const { return count_; }
  bool tracking() const { return tracking_; }

 private:
  bool on_ = false;
  std::filesystem::path file_;
  std::int64_t count_ = 0;
  bool tracking_ = false;
};

// Appends `line` (ending in a line feed) to `file` by the log's rule; false when nothing was written.
bool append_pointer_line(const std::filesystem::path& file, const std::string& line);

}  // namespace pet_surface_model
