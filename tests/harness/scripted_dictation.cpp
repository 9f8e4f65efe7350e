/*
 * Puts a recording engine in the dictation service's place and answers its requests from a queue.
 * The constructor stores the engine in a file-wide pointer and installs it; the other methods
 * reach it through that pointer, under its mutex. Only one ScriptedDictation may live at a time,
 * because a second would replace the pointer and the first destructor would empty it.
 */
#include "tests/harness/scripted_dictation.hpp"

#include <deque>
#include <functional>
#include <mutex>

#include "src/dictation/dictation_native.hpp"

namespace test_support {

namespace {

using Json = dictation::native::Json;

class ScriptedEngine final : public dictation::native::Engine {
 public:
  std::mutex mutex;
  std::shared_ptr<support::Clock> clock;
  std::deque<std::optional<std::string>> replies;
  std::vector<std::string> requests;
  std::vector<std::chrono::nanoseconds> times;
  std::function<void(const Json&)> callback;
  std::function<bool()> authorize;

  void attach(host::App&) override {}
  std::optional<Json> call(const Json& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request.dump());
    // Both lists grow under one lock, so an index means the same request in each; without a clock
    // the time is zero.
    times.push_back(clock ? clock->now().time_since_epoch() : std::chrono::nanoseconds{});
    std::optional<std::string> reply = std::string(R"({"ok":true,"result":null})");
    // A scripted std::nullopt takes its turn like any reply. After {nullopt, X} the first call
    // gets none, the second X and the third the default envelope.
    if (!replies.empty()) {
      reply = std::move(replies.front());
      replies.pop_front();
    }
    if (!reply) return std::nullopt;
    return Json::parse(*reply);
  }
  void set_callback(std::function<void(const Json&)> changed) override {
    std::lock_guard lock(mutex);
    callback = std::move(changed);
  }
  void set_authorize(std::function<bool()> authorized) override {
    std::lock_guard lock(mutex);
    authorize = std::move(authorized);
  }
};

std::shared_ptr<ScriptedEngine> scripted;

}  // namespace

ScriptedDictation::ScriptedDictation(std::shared_ptr<support::Clock> clock) {
  scripted = std::make_shared<ScriptedEngine>();
  scripted->clock = std::move(clock);
  dictation::native::APP.clear_for_tests();
  dictation::native::use_engine(scripted);
}

ScriptedDictation::~ScriptedDictation() {
  dictation::native::use_engine(dictation::native::real_engine());
  dictation::native::APP.clear_for_tests();
  scripted.reset();
}

void ScriptedDictation::script(std::vector<std::optional<std::string>> replies) {
  std::lock_guard lock(scripted->mutex);
  // New replies join the end of the queue, behind any not yet used.
  for (auto& reply : replies) scripted->replies.push_back(std::move(reply));
}

std::vector<std::string> ScriptedDictation::requests() const {
  std::lock_guard lock(scripted->mutex);
  return scripted->requests;
}

std::vector<std::chrono::nanoseconds> ScriptedDictation::times() const {
  std::lock_guard lock(scripted->mutex);
  return scripted->times;
}

bool ScriptedDictation::callback_set() const {
  std::lock_guard lock(scripted->mutex);
  return static_cast<bool>(scripted->callback);
}

bool ScriptedDictation::authorize_set() const {
  std::lock_guard lock(scripted->mutex);
  return static_cast<bool>(scripted->authorize);
}

}  // namespace test_support
