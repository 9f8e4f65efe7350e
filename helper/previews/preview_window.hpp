// The previews window: the helper's one controller of the previews panel. It
// applies each "preview.request" to the previews stack, lays the panel exactly
// over the main application's window (the request's anchor) and keeps it just
// above it, hides it whenever that window is not the main application's
// visible window in front, lets the pointer through except over the cards and
// their toolbar, puts live capture frames into the shared window's card, and
// removes everything when requests stop coming for 15 s, when the sharing
// scope changes, or when the helper stops. Main thread only, except
// `request`, which waits for the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/capture/capture_preview.hpp"
#include "helper/base/main_scheduler.hpp"
#include "helper/panels/panels.hpp"
#include "helper/base/preview_scope.hpp"
#include "helper/previews/preview_stack.hpp"
#include "helper/link/seams.hpp"
#include "platform/window_system/window_system.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace computer_use_helper::preview_window {

using Json = nlohmann::json;

inline constexpr auto kPreviewWatchdog = std::chrono::milliseconds(33);  // 30 Hz
inline constexpr auto kPreviewWatchdogTolerance = std::chrono::milliseconds(4);
inline constexpr auto kPreviewRenewal = std::chrono::seconds(15);
inline constexpr auto kPreviewStackingCheck = std::chrono::milliseconds(100);
// Depth bound of a "preview.request" payload and of its answer (both are
// three levels deep).
inline constexpr std::size_t kPreviewPayloadDepthLimit = 64;
inline constexpr std::string_view kPreviewNoResult = "The native Computer Use operation returned no result";

// The owner window's snapshot for a window number, or none (preview_scope.hpp).
using PreviewOwnerLookup = std::function<std::optional<preview_scope::ComputerPreviewOwner::Snapshot>(std::uint32_t)>;

// The owner rules over the desktop's window list: the parent process, its
// running and shown state, the application in front, the windows on screen.
PreviewOwnerLookup desktop_preview_owner(std::shared_ptr<platform::window_system::WindowSystem> system,
                                         std::shared_ptr<panels::PreviewsPanel> panel);

struct PreviewWindowContext {
  std::shared_ptr<support::Clock> clock;  // the monotonic reading is the uptime
  std::shared_ptr<main_scheduler::MainScheduler> scheduler;
  std::shared_ptr<panels::PreviewsPanel> panel;
  preview_scope::ComputerPreviewScopeGate* gate = nullptr;  // the process's gate when null
  PreviewOwnerLookup owner;
  // Stops the live capture as a stop by the user when it shows the closed card.
  std::function<void(const std::string&)> capture_stop_from_preview;
  // The desktop asks for less motion.
  std::function<bool()> reduce_motion;
};

class ComputerPreviewWindow final : public capture_preview::CapturePreviewHooks,
                                    public preview_stack::PreviewStackHost,
                                    public panels::PreviewsPanelInput,
                                    public seams::PreviewControl {
 public:
  explicit ComputerPreviewWindow(PreviewWindowContext context);
  ~ComputerPreviewWindow() override;
  ComputerPreviewWindow(const ComputerPreviewWindow&) = delete;
  ComputerPreviewWindow& operator=(const ComputerPreviewWindow&) = delete;

  // Applies a payload; the user's events since the previous answer.
  Json sync(const Json& payload);
  // "preview.request" past its gate: `sync` on the main thread (a caller on
  // another thread waits for it).
  support::Result<Json> request(const Json& payload) override;
  void clear() override;
  void refresh_owner();
  void apply_capture();
  void touch() override;
  // A new scope was accepted (or repeated) by "preview.scope".
  void scope_changed(const preview_scope::ComputerPreviewScope& scope) override;
  // Re-evaluates hover and pass-through at a screen position (window-system space).
  void pointer(std::optional<preview_frames::PreviewPoint> at) override;
  // A left button released in another application ends any press or drag.
  void foreign_button_up(preview_frames::PreviewPoint at);
  // The watchdog's tick.
  void watch();

  void capture_started(const std::string& identity, const std::optional<std::string>& owner) override;
  void capture_frame(const capture_preview::CaptureImage& image, const std::string& identity) override;
  void capture_heartbeat() override;
  void capture_paused(bool stopped) override;
  void capture_resumed() override;
  void capture_replaced() override;

  // State, for the panel and tests.
  preview_stack::PreviewStack* stack() { return stack_.get(); }
  bool has_panel() const { return stack_ != nullptr; }
  bool watching() const { return watchdog_.has_value(); }
  std::uint32_t owner_id() const { return owner_id_; }
  bool requested_visible() const { return requested_visible_; }
  bool ignores_mouse() const { return ignores_mouse_; }
  const std::optional<preview_scope::ComputerPreviewScope>& scope() const { return scope_; }
  const std::set<std::string>& blocked_images() const { return blocked_images_; }
  bool capture_running() const { return capture_running_; }
  bool capture_stopped() const { return capture_stopped_; }
  const std::shared_ptr<main_scheduler::MainScheduler>& context_scheduler() const { return context_.scheduler; }

 private:
  // PreviewStackHost
  void capture_stop_from_preview(const std::string& id) override;
  void order_out() override;
  bool reduce_motion() override;
  // PreviewsPanelInput
  void panel_pointer(Pointer kind, panels::PanelPoint screen) override;
  bool panel_key(int code, bool shift) override;
  void panel_press(std::size_t card) override;
  void panel_control_press(bool opens) override;

  void create_panel();
  bool gate_matches(const preview_scope::ComputerPreviewScope& scope) const;
  preview_frames::PreviewPoint to_stack(preview_frames::PreviewPoint screen) const;
  void present();  // hands the panel its scene and input region
  double uptime() const;

  PreviewWindowContext context_;
  std::unique_ptr<preview_stack::PreviewStack> stack_;
  support::Clock::Monotonic renewed_;
  std::optional<main_scheduler::MainScheduler::TimerId> watchdog_;
  std::optional<preview_frames::PreviewPoint> pointer_position_;
  std::optional<std::string> capture_identity_;
  std::optional<std::string> capture_owner_;
  std::optional<capture_preview::CaptureImage> capture_image_;
  bool capture_running_ = false;
  bool capture_stopped_ = false;
  std::set<std::string> blocked_images_;
  std::uint32_t owner_id_ = 0;
  bool requested_visible_ = false;
  double ordered_at_ = 0;
  std::optional<preview_scope::ComputerPreviewScope> scope_;
  bool ignores_mouse_ = true;
  // The card under a press and the control under a press, when any.
  std::optional<std::string> pressed_card_;
  std::optional<bool> pressed_control_;
};

}  // namespace computer_use_helper::preview_window
