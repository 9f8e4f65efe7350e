// A scripted dictation engine in place of the real one: it records every
// request as its JSON text (with the clock's time), answers the scripted
// envelopes (JSON texts) in turn (then {"ok":true,"result":null}), and keeps
// the callbacks the service registers. Install it for a test; the destructor
// puts the real engine back and empties the service's application cell.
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

  // The next replies, in order, each one JSON text; std::nullopt gives no reply.
  void script(std::vector<std::optional<std::string>> replies);
  std::vector<std::string> requests() const;
  // The clock's monotonic reading at each request.
  std::vector<std::chrono::nanoseconds> times() const;
  // Whether the set-up registered the callbacks.
  bool callback_set() const;
  bool authorize_set() const;
};

}  // namespace test_support
