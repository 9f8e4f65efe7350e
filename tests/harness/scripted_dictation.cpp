#include "tests/harness/scripted_dictation.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "src/dictation/dictation_native.hpp"

namespace test_support {

namespace {

struct Script {
  std::mutex mutex;
  std::shared_ptr<support::Clock> clock;
  std::deque<std::optional<std::string>> replies;
  std::vector<std::string> requests;
  std::vector<std::chrono::nanoseconds> times;
  int made = 0;
  int freed = 0;
  void (*callback)(const char*) = nullptr;
  bool (*authorize)() = nullptr;
};

Script& script_state() {
  static Script state;
  return state;
}

char* scripted_call(const char* request) {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  s.requests.emplace_back(request);
  s.times.push_back(s.clock ? s.clock->now().time_since_epoch() : std::chrono::nanoseconds{});
  std::optional<std::string> reply = std::string(R"({"ok":true,"result":null})");
  if (!s.replies.empty()) {
    reply = std::move(s.replies.front());
    s.replies.pop_front();
  }
  if (!reply) return nullptr;
  auto* out = static_cast<char*>(std::malloc(reply->size() + 1));
  std::memcpy(out, reply->c_str(), reply->size() + 1);
  ++s.made;
  return out;
}

void scripted_free(char* reply) {
  if (!reply) return;
  auto& s = script_state();
  {
    std::lock_guard lock(s.mutex);
    ++s.freed;
  }
  std::free(reply);
}

void scripted_set_callback(void (*callback)(const char*)) {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  s.callback = callback;
}

void scripted_set_authorize(bool (*authorize)()) {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  s.authorize = authorize;
}

}  // namespace

ScriptedDictation::ScriptedDictation(std::shared_ptr<support::Clock> clock) {
  auto& s = script_state();
  {
    std::lock_guard lock(s.mutex);
    s.clock = std::move(clock);
    s.replies.clear();
    s.requests.clear();
    s.times.clear();
    s.made = s.freed = 0;
    s.callback = nullptr;
    s.authorize = nullptr;
  }
  dictation::native::APP.clear_for_tests();
  dictation::native::use_engine(
      {scripted_call, scripted_free, scripted_set_callback, scripted_set_authorize, nullptr});
}

ScriptedDictation::~ScriptedDictation() {
  dictation::native::use_engine(dictation::native::real_engine());
  dictation::native::APP.clear_for_tests();
}

void ScriptedDictation::script(std::vector<std::optional<std::string>> replies) {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  for (auto& reply : replies) s.replies.push_back(std::move(reply));
}

std::vector<std::string> ScriptedDictation::requests() const {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  return s.requests;
}

std::vector<std::chrono::nanoseconds> ScriptedDictation::times() const {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  return s.times;
}

int ScriptedDictation::replies_made() const {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  return s.made;
}

int ScriptedDictation::replies_freed() const {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  return s.freed;
}

void (*ScriptedDictation::callback() const)(const char*) {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  return s.callback;
}

bool (*ScriptedDictation::authorize() const)() {
  auto& s = script_state();
  std::lock_guard lock(s.mutex);
  return s.authorize;
}

}  // namespace test_support
