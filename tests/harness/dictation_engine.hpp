// Tests of dictation: an application whose main loop runs on a thread, with
// fake facilities and the dictation engine attached to it and fresh, and the
// engine's entry points called on its main thread as the service calls them.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "platform/audio_input/audio_input_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/speech/speech_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/dictation/dictation_interface.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "support/json.hpp"
#include "tests/harness/fake_page.hpp"

namespace test_support {

// Runs `f` on the main thread of `app` and gives its answer (the test fails
// and a default value comes back when none arrives within 60 s: the sanitizer
// build reads a reply of 24 MiB slowly).
template <class F>
auto on_main(host::App& app, F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  app.post_to_main([done, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      done->set_value();
    } else {
      done->set_value(f());
    }
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the main thread did not answer";
    if constexpr (!std::is_void_v<R>) return R{};
    else return;
  }
  return answer.get();
}

// One request through ov_dictation_call on the main thread; the reply, freed.
inline Json engine_reply(host::App& app, const std::string& request) {
  return on_main(app, [request] {
    char* reply = ov_dictation_call(request.c_str());
    if (!reply) return Json("null reply");
    const std::string text(reply);
    ov_dictation_free(reply);
    return Json::parse(text);
  });
}

// The application, its fakes and a fresh engine attached to it.
class EngineApp {
 public:
  // `adjust` may replace fakes before the facilities are installed.
  explicit EngineApp(const std::function<void(platform::Facilities&)>& adjust = {}) {
    auto facilities = platform::fake_facilities();
    clock = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    speech = std::dynamic_pointer_cast<platform::speech::FakeSpeech>(facilities.speech);
    audio = std::dynamic_pointer_cast<platform::audio_input::FakeAudioInput>(facilities.audio_input);
    windows = std::dynamic_pointer_cast<platform::window_system::FakeWindowSystem>(facilities.window_system);
    if (adjust) adjust(facilities);
    EXPECT_TRUE(platform::install(app.app(), std::move(facilities)));
    dictation_engine::reset_manager();
    dictation_engine::attach(app.shared());
  }
  ~EngineApp() {
    on_main(app.app(), [] { dictation_engine::reset_manager(); });
    dictation_engine::attach({});
  }
  // The reply to `request` (a JSON object written compactly).
  Json send(const Json& request) { return engine_reply(app.app(), request.dump()); }

  FakeApp app;
  std::shared_ptr<support::ManualClock> clock;
  std::shared_ptr<platform::speech::FakeSpeech> speech;
  std::shared_ptr<platform::audio_input::FakeAudioInput> audio;
  std::shared_ptr<platform::window_system::FakeWindowSystem> windows;
};

}  // namespace test_support
