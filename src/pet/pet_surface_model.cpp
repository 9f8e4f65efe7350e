/*
 * Turns the JSON snapshot of the pet state and pointer positions into geometry, hit tests, button
 * states, actions and log lines, without calling a window system. The snapshot readers near the
 * top tolerate missing or wrongly typed keys, and the layout and action functions build on them.
 * pet_rect and controls decide where things sit, and input_region tests against those same
 * rectangles. control_action and menu_action produce JSON that action_script wraps for the page.
 * State lives in two classes: Press runs from down through step to up, and PointerLog expects
 * wants before write for an event.
 */
#include "src/pet/pet_surface_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "support/files.hpp"

namespace pet_surface_model {

bool ellipse_contains(Rect r, Point p) {
  if (r.width <= 0 || r.height <= 0) return false;
  // Offsets are scaled by the half axes, so the ellipse becomes a unit circle and its edge counts
  // as inside. The size check above keeps these divisions away from zero.
  const double dx = (p.x - r.mid_x()) / (r.width / 2);
  const double dy = (p.y - r.mid_y()) / (r.height / 2);
  return dx * dx + dy * dy <= 1.0;
}

// ---- values of the pet state ----

namespace {

// A function-local static outlives the call, so the readers can return a reference even when the
// snapshot has no object to refer to.
const Json& pet_empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// Requires a real JSON boolean: a number 1 or the text "true" reads as false, just like a missing
// key.
bool pet_flag(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> pet_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const Json& pet_voice_record(const Json& snapshot) {
  const Json& payload = payload_of(snapshot);
  const auto found = payload.find("voice");
  return found != payload.end() && found->is_object() ? *found : pet_empty_object();
}

}  // namespace

// The result refers into the snapshot or to the shared empty object, so the snapshot has to
// outlive it. A snapshot or payload that is not an object reads as empty.
const Json& payload_of(const Json& snapshot) {
  if (!snapshot.is_object()) return pet_empty_object();
  const auto found = snapshot.find("payload");
  return found != snapshot.end() && found->is_object() ? *found : pet_empty_object();
}

Voice voice_of(const Json& snapshot) {
  const Json& record = pet_voice_record(snapshot);
  Voice voice;
  // An empty string still counts as a token, because controls and control_action test for presence
  // and not for content.
  voice.token = pet_text(record, "token");
  voice.active = pet_flag(record, "active");
  voice.muted = pet_flag(record, "muted");
  voice.output_muted = pet_flag(record, "outputMuted");
  voice.state = pet_text(record, "state").value_or("");
  voice.attention = pet_text(record, "attention").has_value();
  return voice;
}

std::optional<std::string> lease_of(const Json& snapshot) { return pet_text(snapshot, "lease"); }

bool chinese(const Json& snapshot) {
  const auto locale = pet_text(payload_of(snapshot), "locale");
  return locale && (*locale == "zh" || *locale == "zht");
}

bool wants_attention(const Json& snapshot) {
  if (voice_of(snapshot).attention) return true;
  const Json& payload = payload_of(snapshot);
  const auto tasks = payload.find("tasks");
  // A payload without a task array means no attention; array elements that are not objects are
  // passed over by pet_text.
  if (tasks == payload.end() || !tasks->is_array()) return false;
  return std::any_of(tasks->begin(), tasks->end(),
                     [](const Json& task) { return pet_text(task, "state") == std::optional<std::string>("attention"); });
}

Rect pet_rect(Rect bounds, const Json& snapshot) {
  const Json& payload = payload_of(snapshot);
  double size = 80;
  // A size written as a fraction, such as 96.0, is not an integer in the JSON and leaves the
  // default in place.
  if (const auto found = payload.find("size"); found != payload.end() && found->is_number_integer()) {
    size = static_cast<double>(found->get<std::int64_t>());
  }
  // In bounds of 200 by 200 a size of 80 gives x 60 and side 80; in 100 by 100 the height limits
  // the side to 58, at x 21. Very small bounds make the side negative, which surface_hit and
  // ellipse_contains both reject.
  const double side = std::min(size, std::min(bounds.width - 16, bounds.height - 42));
  return Rect{bounds.mid_x() - side / 2, 30, side, side};
}

bool surface_hit(Point p, Rect rect, const Frame* frame) {
  if (!frame || rect.width <= 0 || rect.height <= 0 || !rect.contains(p)) return false;
  if (frame->width <= 0 || frame->height <= 0) return false;
  // With a rect starting at x 60, 80 wide, and a frame of 160 columns, x 100 maps to column 80.
  // The clamp covers a point exactly on the right edge, which would otherwise map to column 160,
  // one past the last.
  const auto column = std::clamp(static_cast<long>(std::trunc((p.x - rect.x) / rect.width * frame->width)), 0L,
                                 static_cast<long>(frame->width - 1));
  // Measured down from the top edge because the frame stores its top row first while y grows
  // upwards.
  const auto row = std::clamp(static_cast<long>(std::trunc((rect.max_y() - p.y) / rect.height * frame->height)), 0L,
                              static_cast<long>(frame->height - 1));
  return frame->alpha(static_cast<int>(column), static_cast<int>(row)) > kAlphaThreshold;
}

bool on_pet(Point p, Rect pet, const Frame* frame) {
  return frame ? surface_hit(p, pet, frame) : ellipse_contains(pet.inset(12), p);
}

Rect clamped_frame(Rect frame, Rect screen) {
  // The lower limit of 1 keeps the size positive on a screen too small to hold both margins.
  const double width = std::min(frame.width, std::max(1.0, screen.width - 2 * kScreenMargin));
  const double height = std::min(frame.height, std::max(1.0, screen.height - 2 * kScreenMargin));
  // The upper bound is applied last, so it wins if the two bounds conflict. It uses the reduced
  // width, so a frame that had to shrink still ends at the margin.
  const double x = std::min(std::max(frame.x, screen.x + kScreenMargin), screen.max_x() - width - kScreenMargin);
  const double y = std::min(std::max(frame.y, screen.y + kScreenMargin), screen.max_y() - height - kScreenMargin);
  return Rect{x, y, width, height};
}

Rect card_frame(Rect anchor, Rect screen, double height) {
  const double h = std::min(height, std::max(1.0, screen.height - 16));
  const double above = anchor.max_y() + 8;
  // With the screen top at 800 and a height of 384, an anchor ending at y 200 puts the card at
  // 208, since 592 is within 792. An anchor from 400 to 500 would need 892, so the card goes
  // below, at y 8.
  const double y = above + h <= screen.max_y() - 8 ? above : anchor.y - h - 8;
  return clamped_frame(Rect{anchor.max_x() - kCardWidth, y, kCardWidth, h}, screen);
}

// ---- the hover buttons ----

namespace {

// One row per button: its look and texts while its switch is off, then on.
struct ControlRow {
  const char* suffix;
  std::array<const char*, 2> icon;
  std::array<const char*, 2> glyph;
  std::array<const char*, 2> english;
  std::array<const char*, 2> chinese;
};

// The row index is the button's tag. Reordering rows also means reordering the on and enabled
// arrays in controls and the cases in control_action.
constexpr std::array<ControlRow, 4> kControlRows{{
    {"compose",
     {"document-edit-symbolic", "go-down-symbolic"},
     {"\u270E", "\u2304"},
     {"Open conversation", "Collapse conversation"},
     {"打开对话", "收起对话"}},
    {"microphone",
     {"audio-input-microphone-symbolic", "microphone-sensitivity-muted-symbolic"},
     {"M", "M\u2212"},
     {"Mute microphone", "Unmute microphone"},
     {"麦克风静音", "取消静音"}},
    {"speaker",
     {"audio-volume-high-symbolic", "audio-volume-muted-symbolic"},
     {"\u266A", "\u266A\u2212"},
     {"Mute speaker", "Unmute speaker"},
     {"扬声器静音", "开启扬声器"}},
    {"voice",
     {"media-playback-start-symbolic", "media-playback-stop-symbolic"},
     {"\u25B6", "\u25A0"},
     {"Start voice conversation", "End voice conversation"},
     {"开始语音对话", "结束语音对话"}},
}};

}  // namespace

bool controls_shown(const Json& snapshot, bool expanded, bool hovered) {
  return hovered || expanded || voice_of(snapshot).active;
}

std::array<Control, 4> controls(Rect bounds, const Json& snapshot, bool expanded, bool hovered) {
  const Voice voice = voice_of(snapshot);
  const bool zh = chinese(snapshot);
  const bool hidden = !controls_shown(snapshot, expanded, hovered);
  const std::array<bool, 4> on{expanded, voice.muted, voice.output_muted, voice.active};
  // Both mute buttons need a running voice conversation, while the voice button needs just a
  // token, as it also starts one.
  const std::array<bool, 4> enabled{true, voice.active, voice.active, voice.token.has_value()};
  std::array<Control, 4> out;
  for (int i = 0; i < 4; ++i) {
    const auto& row = kControlRows[static_cast<std::size_t>(i)];
    const std::size_t state = on[static_cast<std::size_t>(i)] ? 1 : 0;
    auto& c = out[static_cast<std::size_t>(i)];
    c.tag = i;
    c.identifier = std::string("orvella-companion-") + row.suffix;
    c.label = zh ? row.chinese[state] : row.english[state];
    c.icon = row.icon[state];
    c.glyph = row.glyph[state];
    c.enabled = enabled[static_cast<std::size_t>(i)];
    c.hidden = hidden;
    // In bounds 200 wide the buttons start at x 44, 74, 104 and 134. The 6 between neighbours is
    // twice kControlGrace, so the grown input areas of input_region meet without overlapping.
    c.frame = Rect{bounds.mid_x() - 56 + 30.0 * i, 2, kControlSide, kControlSide};
  }
  return out;
}

std::optional<Json> control_action(int tag, const Json& snapshot, bool expanded) {
  if (tag == 0) return expand_action(!expanded);
  if (tag < 0 || tag > 3) return std::nullopt;
  const Voice voice = voice_of(snapshot);
  // Without a token no voice command can be addressed, so tags 1 to 3 open the conversation
  // instead.
  if (!voice.token) return expand_action(true);
  switch (tag) {
    case 1:
      if (!voice.active) return std::nullopt;
      // The action carries the wanted new state, the opposite of the snapshot's, so a stale
      // snapshot repeats a request instead of toggling back.
      return Json{{"type", "mute"}, {"token", *voice.token}, {"muted", !voice.muted}};
    case 2:
      if (!voice.active) return std::nullopt;
      return Json{{"type", "output"}, {"token", *voice.token}, {"muted", !voice.output_muted}};
    default:
      return Json{{"type", "voice"}, {"token", *voice.token}, {"active", !voice.active}};
  }
}

std::string surface_label(const Json& snapshot) {
  const auto name = pet_text(payload_of(snapshot), "name").value_or("Orvella");
  return name + " \u00B7 " + (chinese(snapshot) ? "点击对话，拖动移动" : "Click to talk; drag to move");
}

std::string surface_tooltip(const Json& snapshot) {
  return chinese(snapshot) ? "点击对话 · 拖动移动 · 右键更多" : "Click to talk · Drag to move · Right-click for more";
}

std::array<MenuItem, 2> menu_items(const Json& snapshot) {
  const bool zh = chinese(snapshot);
  return {MenuItem{0, zh ? "打开对话" : "Open conversation"}, MenuItem{3, zh ? "收起精灵" : "Tuck away pet"}};
}

// These tags come from menu_items and are separate from the button tags: 3 hides the pet here but
// means voice in control_action.
Json menu_action(int tag) { return tag == 3 ? hide_action() : expand_action(true); }

Json expand_action(bool expanded) { return Json{{"type", "expand"}, {"expanded", expanded}}; }
Json hide_action() { return Json{{"type", "hide"}}; }

std::optional<std::string> action_script(const Json& snapshot, const Json& action) {
  const auto lease = lease_of(snapshot);
  if (!lease || lease->empty()) return std::nullopt;
  std::string body;
  try {
    // The dumped JSON is pasted into the script as an object literal, so quotes and backslashes in
    // the values arrive already escaped.
    body = Json{{"lease", *lease}, {"action", action}}.dump();
  } catch (const Json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
  return "window.dispatchEvent(new CustomEvent('orvella:companion-native-action',{detail:" + body + "}));";
}

// ---- press, drag and release ----

void Press::down(Point screen, Point window_origin) {
  press_ = Start{screen, window_origin};
  moved_ = false;
}

Press::Step Press::step(Point screen) {
  Step out;
  if (!press_) return out;
  // The distance must exceed the threshold: from (100, 100), a pointer at (103, 104) is exactly 5
  // away and still a click. Once set, moved_ stays set until the next down, so returning to the
  // start does not make a click again.
  if (!moved_ && std::hypot(screen.x - press_->point.x, screen.y - press_->point.y) > kDragThreshold) {
    moved_ = true;
    out.started_moving = true;
  }
  out.moved = moved_;
  if (moved_) {
    // Computed from the press's start and not from the previous step, so skipped or repeated steps
    // do not accumulate drift.
    out.origin = Point{press_->origin.x + (screen.x - press_->point.x), press_->origin.y + (screen.y - press_->point.y)};
  }
  return out;
}

bool Press::up(Point screen) {
  if (!press_) return false;
  // The release position counts too, so a fast drag with no step in between is not taken for a
  // click. This has to run before press_ is reset.
  step(screen);
  const bool click = !moved_;
  press_.reset();
  return click;
}

// ---- the input region ----

std::vector<PixelRect> input_region(int width, int height, const Json& snapshot, const Frame* frame, bool expanded,
                                    bool hovered) {
  std::vector<PixelRect> out;
  if (width <= 0 || height <= 0) return out;
  const Rect bounds{0, 0, static_cast<double>(width), static_cast<double>(height)};
  const Rect pet = pet_rect(bounds, snapshot);
  // The pet, a run of pixels at a time (a pixel counts by its centre).
  const int top = std::max(0, static_cast<int>(std::floor(height - pet.max_y())));
  // Rows count downwards while y grows upwards, so the pet's lower edge gives the end row. At
  // height 200, a pet from y 30 to 110 covers rows 90 to 169.
  const int bottom = std::min(height, static_cast<int>(std::ceil(height - pet.y)));
  const int left = std::max(0, static_cast<int>(std::floor(pet.x)));
  const int right = std::min(width, static_cast<int>(std::ceil(pet.max_x())));
  for (int row = top; row < bottom; ++row) {
    int run = -1;
    // The loop goes one column past the end, where hit is forced to false, so a run touching the
    // right edge is still closed and stored.
    for (int column = left; column <= right; ++column) {
      const bool hit =
          column < right && on_pet(Point{column + 0.5, height - (row + 0.5)}, pet, frame);
      if (hit && run < 0) run = column;
      if (!hit && run >= 0) {
        out.push_back(PixelRect{run, row, column - run, 1});
        run = -1;
      }
    }
  }
  if (controls_shown(snapshot, expanded, hovered)) {
    for (const auto& c : controls(bounds, snapshot, expanded, hovered)) {
      const Rect grown = c.frame.inset(-kControlGrace);
      // Rounding outwards, floor for the start and ceil for the end, keeps partly covered pixels
      // in the region. Disabled buttons are included as well.
      const int x = static_cast<int>(std::floor(grown.x));
      const int y = static_cast<int>(std::floor(height - grown.max_y()));
      out.push_back(PixelRect{x, y, static_cast<int>(std::ceil(grown.max_x())) - x,
                              static_cast<int>(std::ceil(height - grown.y)) - y});
    }
  }
  return out;
}

// ---- the pointer log ----

bool pointer_debug_from_environment() {
  const char* value = std::getenv(std::string(kPointerDebugVariable).c_str());
  return value && std::string_view(value) == "1";
}

bool PointerLog::wants(PointerKind kind, bool in_pet_frame, bool of_pet_window, bool surface_pressed) {
  if (!on_ || count_ >= kPointerRecordLimit) return false;
  // A press starts or ends tracking, so later events of a drag are logged even outside the pet's
  // frame, until write sees the release.
  if (kind == PointerKind::down) tracking_ = in_pet_frame;
  return tracking_ || of_pet_window || surface_pressed;
}

void PointerLog::write(PointerKind kind, const Json& record) {
  // Counted before the dump, so records that cannot be written also use up the limit that wants
  // checks.
  ++count_;
  if (kind == PointerKind::up) tracking_ = false;
  std::string line;
  try {
    line = record.dump() + "\n";
  } catch (const Json::exception&) {
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  (void)append_pointer_line(file_, line);
}

bool append_pointer_line(const std::filesystem::path& file, const std::string& line) {
  std::error_code error;
  const bool exists = std::filesystem::exists(file, error);
  auto size = exists ? std::filesystem::file_size(file, error) : 0;
  // file_size reports failure as the largest value of its type, which would look oversized and get
  // the log replaced; zero makes it append instead.
  if (error) size = 0;
  // The size is checked before appending, so a file of exactly the limit still takes one more line
  // and is replaced on the following call.
  if (!exists || size > kPointerLogLimit) {
    return static_cast<bool>(support::files::write_atomic(file, line));
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << line;
  // Flushing before the check brings out write errors that would otherwise stay hidden in the
  // buffer.
  return static_cast<bool>(out.flush());
}

}  // namespace pet_surface_model
