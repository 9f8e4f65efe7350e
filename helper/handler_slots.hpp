// The slots through which the capture, picker and action-marker code call the
// request core: plain C function pointers, set once at start-up before any
// request is read.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
typedef void (*ov_computer_capture_stop_handler)(void);
typedef std::uint64_t (*ov_computer_capture_epoch_handler)(void);
typedef void (*ov_computer_capture_selection_handler)(const char* json);
typedef bool (*ov_computer_action_indicator_validator)(std::uint64_t control_epoch);

void ov_computer_capture_set_stop_handler(ov_computer_capture_stop_handler handler);
void ov_computer_capture_set_epoch_handler(ov_computer_capture_epoch_handler handler);
void ov_computer_capture_set_selection_handler(ov_computer_capture_selection_handler handler);
void ov_computer_action_indicator_set_validator(ov_computer_action_indicator_validator validator);
}

namespace computer_use_helper {

class Core;

namespace handler_slots {

// Sets the four slots to the core's stopped, epoch, selected and marker. The
// core lives as long as the process.
void install(Core& core);

// What the capture and marker code call; an empty slot does nothing, answers
// 0 or refuses.
void stop_handler();
std::uint64_t epoch_handler();
// The epoch handler's value; nothing while the slot is empty.
std::optional<std::uint64_t> epoch_if_set();
void selection_handler(const char* json);
bool indicator_validator(std::uint64_t control_epoch);

}  // namespace handler_slots
}  // namespace computer_use_helper
