/*
 * Forwards calls from C-style function pointers to the one installed core. A caller's function
 * loads its slot and runs the handler stored there; after install() that handler is a small
 * trampoline which loads the core pointer and calls the matching member. The slots and the core
 * pointer are process-wide atomics, and an empty slot is handled here.
 */
#include "helper/handler_slots.hpp"

#include <atomic>

#include "helper/core.hpp"

namespace {

std::atomic<ov_computer_capture_stop_handler> stop_slot{nullptr};
std::atomic<ov_computer_capture_epoch_handler> epoch_slot{nullptr};
std::atomic<ov_computer_capture_selection_handler> selection_slot{nullptr};
std::atomic<ov_computer_action_indicator_validator> validator_slot{nullptr};

// The trampolines below dereference this without a null test, so it must be set before any of them
// can run.
std::atomic<computer_use_helper::Core*> installed_core{nullptr};

extern "C" void core_stopped() { installed_core.load()->stopped(); }
extern "C" std::uint64_t core_epoch() { return installed_core.load()->epoch(); }
extern "C" void core_selected(const char* json) { installed_core.load()->selected(json); }
extern "C" bool core_marker(std::uint64_t control_epoch) { return installed_core.load()->marker(control_epoch); }

}  // namespace

extern "C" {
void ov_computer_capture_set_stop_handler(ov_computer_capture_stop_handler handler) { stop_slot = handler; }
void ov_computer_capture_set_epoch_handler(ov_computer_capture_epoch_handler handler) { epoch_slot = handler; }
void ov_computer_capture_set_selection_handler(ov_computer_capture_selection_handler handler) {
  selection_slot = handler;
}
void ov_computer_action_indicator_set_validator(ov_computer_action_indicator_validator validator) {
  validator_slot = validator;
}
}

namespace computer_use_helper::handler_slots {

void install(Core& core) {
  // Stored before the slots: once a slot holds a trampoline, a call through it uses the core
  // pointer at once.
  installed_core = &core;
  ov_computer_capture_set_stop_handler(core_stopped);
  ov_computer_capture_set_epoch_handler(core_epoch);
  ov_computer_capture_set_selection_handler(core_selected);
  ov_computer_action_indicator_set_validator(core_marker);
}

void stop_handler() {
  // The slot is loaded once into a local, so the pointer tested is the pointer called even if the
  // slot is set again in between.
  if (const auto handler = stop_slot.load()) handler();
}

std::uint64_t epoch_handler() {
  const auto handler = epoch_slot.load();
  return handler ? handler() : 0;
}

std::optional<std::uint64_t> epoch_if_set() {
  // Keeps an empty slot apart from a handler that answers 0; epoch_handler() gives 0 for both.
  const auto handler = epoch_slot.load();
  if (!handler) return std::nullopt;
  return handler();
}

void selection_handler(const char* json) {
  if (const auto handler = selection_slot.load()) handler(json);
}

bool indicator_validator(std::uint64_t control_epoch) {
  const auto handler = validator_slot.load();
  return handler && handler(control_epoch);
}

}  // namespace computer_use_helper::handler_slots
