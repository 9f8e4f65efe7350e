/*
 * Supplies collaborators that do nothing, so that the default pointers in CoreCollaborators are
 * not null and can be called through without a test. Each accessor returns a reference to one
 * stateless object, made at the first call and kept until the process ends.
 */
#include "helper/link/seams.hpp"

#include "helper/capture/capture_state.hpp"

namespace computer_use_helper::seams {

namespace {

class NoCapture final : public CaptureControl {
 public:
  Json request(const Json&) override { return capture_state::ComputerCaptureState{}.payload(); }
  void invalidate() override {}
  void stop() override {}
  void allow_follow() override {}
  void configure_picker(const Json&) override {}
};

class NoMarker final : public MarkerControl {
 public:
  void show(const MarkerShow&) override {}
  void hide() override {}
};

class NoPreviews final : public PreviewControl {
 public:
  void clear() override {}
  void scope_changed(const preview_scope::ComputerPreviewScope&) override {}
  // An error rather than an empty value, so that a caller can tell it from a request that yielded
  // no events.
  support::Result<Json> request(const Json&) override { return support::fail(std::string(kNoNativeResult)); }
};

}  // namespace

CaptureControl& no_capture() {
  static NoCapture none;
  return none;
}

MarkerControl& no_marker() {
  static NoMarker none;
  return none;
}

PreviewControl& no_previews() {
  static NoPreviews none;
  return none;
}

}  // namespace computer_use_helper::seams
