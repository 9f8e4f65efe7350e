// A scripted dictation engine in place of the real one: it records every
// request (with the clock's time), answers the scripted texts in turn (then
// {"ok":true,"result":null}), counts the replies freed, and keeps the callbacks
// the service registers. Install it for a test; the destructor puts the real
// engine back and empties the service's application cell.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.hpp"

namespace test_support {

class ScriptedDictation {
 public:
  explicit ScriptedDictation(std::shared_ptr<support::Clock> clock = nullptr);
  ~ScriptedDictation();
  ScriptedDictation(const ScriptedDictation&) = delete;
  ScriptedDictation& operator=(const ScriptedDictation&) = delete;

  // The next replies, in order; std::nullopt answers a null pointer.
  void script(std::vector<std::optional<std::string>> replies);
  std::vector<std::string> requests() const;
  // The clock's monotonic reading at each request.
  std::vector<std::chrono::nanoseconds> times() const;
  int replies_made() const;
  int replies_freed() const;
  // The callbacks registered so far (null until the set-up registers them).
  void (*callback() const)(const char*);
  bool (*authorize() const)();
};

}  // namespace test_support
