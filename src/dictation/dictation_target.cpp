#include "src/dictation/dictation_target.hpp"

#include "platform/facilities.hpp"
#include "src/dictation/dictation_manager.hpp"

namespace dictation_engine {

// Capture is not wired to the accessibility layer yet: no take has a target.
support::Result<std::shared_ptr<DictationTarget>> DictationTarget::capture() {
  return std::shared_ptr<DictationTarget>();
}

DictationTarget::~DictationTarget() { close(); }

bool DictationTarget::insert(std::string_view) { return false; }

void DictationTarget::close() {}

bool dictationUnlocked() {
  const auto facilities = engine_facilities();
  return facilities && facilities->window_system &&
         facilities->window_system->session() == platform::window_system::Session::active;
}

}  // namespace dictation_engine
