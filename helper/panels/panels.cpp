/*
 * Forwards panel calls to a shared module through C function tables, and implements the larger
 * methods of the in-memory panels. Both display classes load lazily: screen_top and create may
 * open the module, while the other calls use only a table that is already there. Input travels the
 * other way, from the module through static entry functions to the registered PreviewsPanelInput.
 * The two factories at the end only choose a path; no library is opened until a panel is used.
 */
#include "helper/panels/panels.hpp"

#include <dlfcn.h>

#include <system_error>

#include "helper/panels/panels_module/panels_module.h"

namespace computer_use_helper::panels {

namespace {

// The number serves both as the module's panel argument and as the index into created_, so it must
// stay 0 or 1.
constexpr int kind_number(PanelKind kind) { return kind == PanelKind::marker ? 0 : 1; }

// The module's panels, loaded on first use. A module that cannot be opened,
// or a display that cannot be reached, leaves every call without effect.
class DisplayPanels final : public Panels {
 public:
  explicit DisplayPanels(std::filesystem::path module) : module_(std::move(module)) {}

  std::optional<double> screen_top() override {
    const auto* api = loaded();
    double top = 0;
    if (api == nullptr || api->screen_top(&top) == 0) return std::nullopt;
    return top;
  }
  bool exists(PanelKind kind) override { return created_[kind_number(kind)]; }
  bool create(PanelKind kind) override {
    const auto* api = loaded();
    if (api == nullptr || api->create(kind_number(kind)) == 0) return false;
    // Set only after the module reports success, so exists stays false after a failed create and a
    // caller can ask again.
    created_[kind_number(kind)] = true;
    return true;
  }
  void set_frame(PanelKind kind, PanelRect frame) override {
    // Goes through opened, not loaded: placing a panel never triggers loading by itself.
    if (const auto* api = opened()) api->set_frame(kind_number(kind), frame.x, frame.y, frame.width, frame.height);
  }
  std::optional<PanelRect> frame(PanelKind kind) override {
    const auto* api = opened();
    PanelRect out;
    if (api == nullptr || api->frame(kind_number(kind), &out.x, &out.y, &out.width, &out.height) == 0)
      return std::nullopt;
    return out;
  }
  void set_tip(PanelPoint tip) override {
    if (const auto* api = opened()) api->set_tip(tip.x, tip.y);
  }
  void set_alpha(PanelKind kind, double alpha) override {
    if (const auto* api = opened()) api->set_alpha(kind_number(kind), alpha);
  }
  void order_above(PanelKind kind, std::uint64_t window) override {
    if (const auto* api = opened()) api->order_above(kind_number(kind), window);
  }
  void order_out(PanelKind kind) override {
    if (const auto* api = opened()) api->order_out(kind_number(kind));
  }
  bool visible(PanelKind kind) override {
    const auto* api = opened();
    return api != nullptr && api->visible(kind_number(kind)) != 0;
  }

 private:
  // The module, once a panel was asked for: nothing is loaded before.
  const orvella_panels_api* opened() const { return tried_ ? api_ : nullptr; }

  const orvella_panels_api* loaded() {
    if (tried_) return api_;
    // Set before the attempt, so a failure is final for this object: later calls return null
    // without trying the library again.
    tried_ = true;
    // Kept open for the process's life: GTK cannot be unloaded.
    void* handle = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    const auto entry = reinterpret_cast<orvella_panels_entry_function>(::dlsym(handle, "orvella_panels_entry"));
    const orvella_panels_api* api = entry != nullptr ? entry() : nullptr;
    // The version is compared before open or any other table function is called, because a table
    // of another version may be laid out differently. api_ is assigned only after open succeeds,
    // so a non-null api_ means a matching, opened module.
    if (api == nullptr || api->version != ORVELLA_PANELS_VERSION || api->open() == 0) return nullptr;
    api_ = api;
    return api_;
  }

  std::filesystem::path module_;
  bool tried_ = false;
  const orvella_panels_api* api_ = nullptr;
  bool created_[2] = {false, false};
};

// The module's previews panel, loaded on first use; without the module or a
// display every call does nothing.
class DisplayPreviewsPanel final : public PreviewsPanel {
 public:
  explicit DisplayPreviewsPanel(std::filesystem::path module) : module_(std::move(module)) {}
  ~DisplayPreviewsPanel() override {
    // The module stays loaded after this object is gone and was given this as its callback
    // context, so the callbacks are withdrawn here.
    if (api_ != nullptr) api_->set_input(nullptr, nullptr, nullptr, nullptr);
  }

  std::optional<double> screen_top() override {
    const auto* api = loaded();
    double top = 0;
    if (api == nullptr || api->screen_top(&top) == 0) return std::nullopt;
    return top;
  }
  bool create() override {
    const auto* api = loaded();
    if (api == nullptr || api->create() == 0) return false;
    created_ = true;
    return true;
  }
  bool exists() override { return created_; }
  void destroy() override {
    // Tests api_ directly, so destroying a panel that was never made does not load the module.
    // Clearing created_ lets exists report false until the next create.
    if (api_ != nullptr) api_->destroy();
    created_ = false;
  }
  void set_frame(PanelRect frame) override {
    if (api_ != nullptr) api_->set_frame(frame.x, frame.y, frame.width, frame.height);
  }
  std::optional<PanelRect> frame() override {
    PanelRect out;
    if (api_ == nullptr || api_->frame(&out.x, &out.y, &out.width, &out.height) == 0) return std::nullopt;
    return out;
  }
  void order_above(std::uint64_t owner) override {
    if (api_ != nullptr) api_->order_above(owner);
  }
  void order_out() override {
    if (api_ != nullptr) api_->order_out();
  }
  bool visible() override { return api_ != nullptr && api_->visible() != 0; }
  bool above(std::uint64_t owner) override { return api_ != nullptr && api_->above(owner) != 0; }
  void set_input_region(const std::vector<PanelRect>& region) override {
    if (api_ == nullptr) return;
    std::vector<double> flat;
    // Each rectangle becomes four consecutive doubles, and the count passed below is in
    // rectangles: two cards give 8 values and a count of 2.
    for (const auto& r : region) flat.insert(flat.end(), {r.x, r.y, r.width, r.height});
    api_->set_input_region(flat.data(), static_cast<int>(region.size()));
  }
  // Builds C structs that borrow the scene's strings and image bytes instead of copying them.
  // Those pointers, and the local card array, are only sure to be valid until this call returns.
  void draw(const PreviewsScene& scene) override {
    if (api_ == nullptr) return;
    std::vector<orvella_previews_card> cards;
    for (const auto& card : scene.cards) {
      // Zero-initialised, so a card with neither a usable live frame nor a PNG reaches the module
      // with null image pointers.
      orvella_previews_card out{};
      out.x = card.frame.x;
      out.y = card.frame.y;
      out.width = card.frame.width;
      out.height = card.frame.height;
      out.front = card.front ? 1 : 0;
      out.pixels_wide = card.width;
      out.pixels_high = card.height;
      // A live frame wins over the PNG, but only if its buffer holds 4 bytes for each pixel: a 100
      // by 50 card needs 20000. The multiplication starts in size_t so that large dimensions are
      // not multiplied in 32 bits. A shorter buffer falls through to the PNG.
      if (card.pixels.bgra && card.pixels.bgra->size() >= std::size_t{card.width} * card.height * 4) {
        out.bgra = card.pixels.bgra->data();
      } else if (card.png) {
        out.png = reinterpret_cast<const unsigned char*>(card.png->data());
        out.png_size = card.png->size();
      }
      out.label = card.label.c_str();
      out.help = card.help.c_str();
      cards.push_back(out);
    }
    orvella_previews_scene out{};
    // Taken after the loop, since push_back can move the array while it grows.
    out.cards = cards.data();
    out.card_count = static_cast<int>(cards.size());
    for (std::size_t j = 0; j < 2; ++j) {
      const auto& control = scene.controls[j];
      // Filled by position, so the order here must match the C struct's fields; the flags are
      // passed as 0 or 1.
      out.controls[j] = {control.frame.x,        control.frame.y,        control.frame.width,
                         control.frame.height,   control.opens_application ? 1 : 0, control.hovered ? 1 : 0,
                         control.pressed ? 1 : 0, control.enabled ? 1 : 0, control.hidden ? 1 : 0,
                         control.label.c_str()};
    }
    api_->draw(&out);
  }
  std::optional<PanelPoint> pointer_location() override {
    PanelPoint out;
    if (api_ == nullptr || api_->pointer(&out.x, &out.y) == 0) return std::nullopt;
    return out;
  }
  void set_input(PreviewsPanelInput* input) override {
    // Stored without ownership, and before the callbacks are registered, so that they find the new
    // receiver. A null input withdraws all three callbacks.
    input_ = input;
    if (api_ != nullptr)
      api_->set_input(input != nullptr ? &pointer_entry : nullptr, input != nullptr ? &key_entry : nullptr,
                      input != nullptr ? &press_entry : nullptr, this);
  }

 private:
  static void pointer_entry(void* context, int kind, double x, double y) {
    auto* self = static_cast<DisplayPreviewsPanel*>(context);
    // The range 0 to 5 covers Pointer from down to exited; other numbers are dropped before the
    // cast. Adding an enumerator means changing this bound as well.
    if (self->input_ == nullptr || kind < 0 || kind > 5) return;
    self->input_->panel_pointer(static_cast<PreviewsPanelInput::Pointer>(kind), {x, y});
  }
  static int key_entry(void* context, int code, int shift) {
    auto* self = static_cast<DisplayPreviewsPanel*>(context);
    // Returns 1 only when the receiver handled the key; with no receiver the answer is 0, which
    // leaves the key to the default handling.
    return self->input_ != nullptr && self->input_->panel_key(code, shift != 0) ? 1 : 0;
  }
  static void press_entry(void* context, int target) {
    auto* self = static_cast<DisplayPreviewsPanel*>(context);
    if (self->input_ == nullptr) return;
    // One integer carries both kinds of target: 2 presses the card at index 2, -1 the close
    // control and -2 the open-original control. Lower values are ignored.
    if (target >= 0)
      self->input_->panel_press(static_cast<std::size_t>(target));
    else if (target == -1 || target == -2)
      self->input_->panel_control_press(target == -2);
  }

  // Follows the same one-attempt rule as DisplayPanels, but asks for a different entry point with
  // its own version number and keeps its own table.
  const orvella_previews_api* loaded() {
    if (tried_) return api_;
    tried_ = true;
    // Kept open for the process's life: GTK cannot be unloaded.
    void* handle = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    const auto entry = reinterpret_cast<orvella_previews_entry_function>(::dlsym(handle, "orvella_previews_entry"));
    const orvella_previews_api* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr || api->version != ORVELLA_PREVIEWS_VERSION || api->open() == 0) return nullptr;
    api_ = api;
    return api_;
  }

  std::filesystem::path module_;
  bool tried_ = false;
  const orvella_previews_api* api_ = nullptr;
  bool created_ = false;
  // Not owned; the receiver must outlive its registration or be replaced with null first.
  PreviewsPanelInput* input_ = nullptr;
};

}  // namespace

// Resets visibility, alpha and frame, but leaves tip and above as they were. The creations counter
// shows a test whether a panel was made more than once.
bool HeadlessPanels::create(PanelKind kind) {
  auto& panel = state(kind);
  panel.created = true;
  ++panel.creations;
  panel.visible = false;
  panel.alpha = 1;
  panel.frame = kind == PanelKind::badge ? PanelRect{0, 0, kBadgeSide, kBadgeSide} : PanelRect{};
  return true;
}

std::optional<PanelRect> HeadlessPanels::frame(PanelKind kind) {
  if (!state(kind).created) return std::nullopt;
  return state(kind).frame;
}

void HeadlessPanels::order_above(PanelKind kind, std::uint64_t window) {
  auto& panel = state(kind);
  // Ordering a panel that was never created has no effect, so it cannot become visible this way.
  if (!panel.created) return;
  panel.visible = true;
  panel.above = window;
}

// Starts a fresh window state, while the creations and orders counters, stacked and the pointer
// position carry over.
bool HeadlessPreviewsPanel::create() {
  state_.created = true;
  ++state_.creations;
  state_.visible = false;
  state_.frame = kPreviewsPanelStart;
  state_.above.reset();
  state_.input_region.clear();
  state_.scene = {};
  return true;
}

void HeadlessPreviewsPanel::destroy() {
  // The last frame and scene stay in the state for inspection, though frame returns none once
  // created is false.
  state_.created = false;
  state_.visible = false;
}

std::optional<PanelRect> HeadlessPreviewsPanel::frame() {
  if (!state_.created) return std::nullopt;
  return state_.frame;
}

void HeadlessPreviewsPanel::order_above(std::uint64_t owner) {
  if (!state_.created) return;
  state_.visible = true;
  state_.above = owner;
  // Restores the stacking that a test may have lowered, so above is true again for this owner.
  state_.stacked = true;
  ++state_.orders;
}

std::filesystem::path default_panels_module() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // An unreadable link gives an empty path instead of throwing.
  if (error) return {};
  // <bundle>/Contents/MacOS/<executable> -> <bundle>/Contents/Frameworks/
  return executable.parent_path().parent_path() / "Frameworks" / "libOrvellaPanels.so";
}

std::shared_ptr<PreviewsPanel> display_previews_panel(std::optional<std::filesystem::path> module) {
  return std::make_shared<DisplayPreviewsPanel>(module ? std::move(*module) : default_panels_module());
}

std::shared_ptr<Panels> display_panels(std::optional<std::filesystem::path> module) {
  return std::make_shared<DisplayPanels>(module ? std::move(*module) : default_panels_module());
}

}  // namespace computer_use_helper::panels
