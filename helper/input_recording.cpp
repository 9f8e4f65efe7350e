/*
 * Keeps scripted answers and a log of calls under one mutex, so one thread can script or read
 * while another posts.
 */
#include "helper/input_recording.hpp"

namespace computer_use_helper {

bool RecordingInput::allowed() {
  std::lock_guard hold(mutex_);
  return allowed_;
}

support::Status RecordingInput::post(const InputDelivery& delivery, std::span<const ComputerInputEvent> events) {
  std::lock_guard hold(mutex_);
  // The refusal stays set, so later posts fail too, unlogged, until refuse(std::nullopt); allowed_
  // is not consulted here.
  if (refusal_) return support::fail(*refusal_);
  // Copies the events, since the span only borrows the caller's storage.
  posted_.push_back({delivery, {events.begin(), events.end()}});
  return {};
}

void RecordingInput::release_left(ComputerInputPoint point) {
  std::lock_guard hold(mutex_);
  releases_.push_back(point);
}

void RecordingInput::set_allowed(bool allowed) {
  std::lock_guard hold(mutex_);
  allowed_ = allowed;
}

void RecordingInput::refuse(std::optional<std::string> why) {
  std::lock_guard hold(mutex_);
  refusal_ = std::move(why);
}

std::vector<RecordingInput::Posted> RecordingInput::posted() const {
  std::lock_guard hold(mutex_);
  // A copy taken under the lock, unaffected by later posts.
  return posted_;
}

std::vector<ComputerInputPoint> RecordingInput::releases() const {
  std::lock_guard hold(mutex_);
  return releases_;
}

}  // namespace computer_use_helper
