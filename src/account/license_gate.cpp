#include "src/account/license_gate.hpp"

#include <exception>

#include "src/account/license.hpp"
#include "src/shell/startup_status.hpp"
#include "src/windows/windows.hpp"
#include "support/co_try.hpp"

namespace license_gate {

ActivationGate::ActivationGate() : sender_(runtime::watch<std::optional<std::string>>(std::nullopt).first) {}

void ActivationGate::replace(std::string revision) { sender_.send(std::move(revision)); }

GateReceiver ActivationGate::subscribe() const { return sender_.subscribe(); }

std::optional<std::string> ActivationGate::current() const { return sender_.borrow(); }

runtime::Task<StepReply> activation_transition(std::shared_ptr<host::App> app, std::string revision, Action action) {
  auto on_main = app->run_on_main([app, revision, action = std::move(action)]() -> StepReply {
    auto guarded = license::with_current_revision(revision, [&] { return action(*app); });
    if (guarded.ran()) {
      auto& result = *guarded.result;
      if (!result) return std::unexpected(std::move(result).error());
      return std::optional<StepValue>(std::move(*result));
    }
    auto now = license::current_revision();
    if (!now) return std::unexpected(std::move(now).error());
    if (!*now || **now != revision) return std::optional<StepValue>();
    return support::fail(std::move(guarded.refusal));
  });
  std::optional<support::Result<StepReply>> posted;
  try {
    posted.emplace(co_await std::move(on_main));
  } catch (const std::exception&) {
    posted.reset();
  }
  if (!posted || !*posted) co_return support::fail(std::string(kInterrupted));
  co_return std::move(**posted);
}

runtime::Task<support::Result<StepValue>> transition(std::weak_ptr<host::App> app, GateReceiver& gate,
                                                     Accepted& accepted, Action action) {
  for (;;) {
    const auto gate_value = gate.borrow_and_update();
    auto current = license::current_revision();
    if (!current) co_return std::unexpected(std::move(current).error());
    const auto taken = std::exchange(accepted, std::nullopt);

    std::optional<std::string> run_under;
    if (taken && *current && *taken == **current) run_under = **current;
    else if (gate_value && *current && *gate_value == **current) run_under = **current;

    if (run_under) {
      auto strong = app.lock();
      if (!strong) co_return support::fail(std::string(kScheduleFailed));
      CO_TRY(auto reply, activation_transition(std::move(strong), *run_under, action));
      if (reply) {
        accepted = std::move(*run_under);
        co_return std::move(*reply);
      }
      continue;  // the account changed meanwhile
    }

    {
      auto strong = app.lock();
      if (!strong) co_return support::fail(std::string(kGateClosed));
      if (auto startup = strong->try_state<startup_status::Startup>()) startup->stage(startup_status::Phase::signIn);
      auto show = strong->run_on_main([strong] { return windows::LicenseWindow::create(*strong); });
      std::optional<support::Result<support::Result<std::shared_ptr<host::Window>>>> shown;
      try {
        shown.emplace(co_await std::move(show));
      } catch (const std::exception& e) {
        co_return support::fail(std::string(kOpenLoginFailed) + e.what());
      }
      if (!*shown) co_return support::fail(std::string(kOpenLoginFailed) + shown->error());
      if (!**shown) co_return support::fail(std::string(kOpenLoginFailed) + (*shown)->error());
    }
    // Only the gate is held while waiting, so the application can end meanwhile.
    auto wait = gate.changed();
    const bool changed = co_await std::move(wait);
    if (!changed) co_return support::fail(std::string(kGateClosed));
  }
}

Action confirm_sign_in() {
  return [](host::App&) -> support::Result<StepValue> { return StepValue(); };
}

Action loading_window() {
  return [](host::App& app) -> support::Result<StepValue> {
    auto window = windows::LoadingWindow::create(app);
    if (!window) return support::fail("Failed to create loading window: " + window.error());
    return std::move(*window);
  };
}

Action main_window() {
  return [](host::App& app) -> support::Result<StepValue> {
    if (auto made = windows::MainWindow::create(app); !made) {
      return support::fail("Failed to create main window: " + made.error());
    }
    return StepValue();
  };
}

Action close_sign_in_window() {
  return [](host::App& app) -> support::Result<StepValue> {
    if (auto window = app.window(windows::kLicenseLabel)) {
      // The framework's close request: listeners may keep it open, which is no failure.
      app.post_to_main([window] { window->close(); });
    }
    return StepValue();
  };
}

}  // namespace license_gate
