#include "helper/input/input_recording.hpp"

#include <fcntl.h>

#include <type_traits>
#include <variant>

namespace computer_use_helper::input_recording {

namespace {

// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string recording_utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t at = 0; at < units.size(); ++at) {
    char32_t scalar = units[at];
    if (scalar >= 0xD800 && scalar <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 &&
        units[at + 1] <= 0xDFFF) {
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[at + 1] - 0xDC00);
      ++at;
    } else if (scalar >= 0xD800 && scalar <= 0xDFFF) {
      scalar = 0xFFFD;
    }
    if (scalar < 0x80) {
      out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
      out += static_cast<char>(0xC0 | (scalar >> 6));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
      out += static_cast<char>(0xE0 | (scalar >> 12));
      out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (scalar >> 18));
      out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
  }
  return out;
}

Json recording_event(const input_plan::ComputerInputEvent& event) {
  return std::visit(
      [](const auto& value) -> Json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, input_plan::ComputerInputEvent::Move>)
          return {{"kind", "move"}, {"x", value.point.x}, {"y", value.point.y}, {"held", value.held}};
        else if constexpr (std::is_same_v<T, input_plan::ComputerInputEvent::Down>)
          return {{"kind", "down"}, {"x", value.point.x}, {"y", value.point.y}, {"right", value.right}};
        else if constexpr (std::is_same_v<T, input_plan::ComputerInputEvent::Up>)
          return {{"kind", "up"}, {"x", value.point.x}, {"y", value.point.y}, {"right", value.right}};
        else if constexpr (std::is_same_v<T, input_plan::ComputerInputEvent::Unicode>)
          return {{"kind", "unicode"}, {"text", recording_utf8(value.units)}};
        else if constexpr (std::is_same_v<T, input_plan::ComputerInputEvent::Key>)
          return {{"kind", "key"}, {"code", value.code}, {"flags", value.flags}};
        else
          return {{"kind", "scroll"}, {"x", value.point.x}, {"y", value.point.y}, {"dx", value.dx}, {"dy", value.dy}};
      },
      event.value);
}

}  // namespace

Json recorded_events(std::span<const input_plan::ComputerInputEvent> events) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(recording_event(event));
  return out;
}

support::Result<std::shared_ptr<RecordingInput>> RecordingInput::make(Options options) {
  auto input = std::make_shared<RecordingInput>(options.allowed);
  if (options.record) {
    if (!options.record->is_absolute()) return support::fail("the input record must be an absolute path");
    support::UniqueFd fd(
        ::open(options.record->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return support::fail("the input record cannot be opened");
    input->record_ = std::move(fd);
  }
  input->clock_ = std::move(options.clock);
  input->step_ = options.step;
  return input;
}

void RecordingInput::record_locked(const Json& line) {
  if (!record_) return;
  // A record that cannot be written loses the line; posting goes on.
  (void)support::write_all(record_.get(), line.dump() + "\n");
}

bool RecordingInput::allowed() {
  std::lock_guard hold(mutex_);
  return allowed_;
}

support::Status RecordingInput::post(const input::InputDelivery& delivery,
                                     std::span<const input_plan::ComputerInputEvent> events) {
  std::lock_guard hold(mutex_);
  if (refusal_) return support::fail(*refusal_);
  posted_.push_back({delivery, {events.begin(), events.end()}});
  const Json window = delivery.window ? Json(*delivery.window) : Json(nullptr);
  if (delivery.activate) record_locked({{"type", "focus"}, {"pid", delivery.pid}, {"window", window}});
  record_locked({{"type", "step"},
                 {"pid", delivery.pid},
                 {"window", window},
                 {"number", delivery.number},
                 {"activate", delivery.activate},
                 {"events", recorded_events(events)}});
  if (delivery.activate) record_locked({{"type", "focusBack"}});
  if (clock_ && step_.count() > 0) clock_->advance(step_);
  return {};
}

void RecordingInput::release_left(input_action::ComputerInputPoint point) {
  std::lock_guard hold(mutex_);
  releases_.push_back(point);
  record_locked({{"type", "release"}, {"x", point.x}, {"y", point.y}});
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
  return posted_;
}

std::vector<input_action::ComputerInputPoint> RecordingInput::releases() const {
  std::lock_guard hold(mutex_);
  return releases_;
}

}  // namespace computer_use_helper::input_recording
