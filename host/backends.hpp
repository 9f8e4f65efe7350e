// The backends this build has, and the one the application shows its windows
// with. The choice is made once, at start, by whoever creates the App.
#pragma once

#include <memory>

#include "host/backend.hpp"

namespace host::backends {

enum class Kind {
  headless,  // in-process, no screen (host/headless)
};

// What the application runs on in this build.
inline constexpr Kind shipped = Kind::headless;

std::shared_ptr<Backend> make(Kind kind);

}  // namespace host::backends
