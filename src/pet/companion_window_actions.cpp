// The pet page's actions: what concerns the conversation (and the user's hide)
// goes on to the main page unchanged; the card's height, the pet's frame, the
// window's drag and the card's expansion are done here, in the pet state, the
// pet window and the native pet surface.
#include <utility>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/pet/companion_png.hpp"
#include "src/pet/pet_surface.hpp"
#include "src/pet/companion_window.hpp"

namespace companion_window {

namespace {

using Action = companion_records::CompanionWindowAction;
using Status = support::Status;

// Both ends are allowed: a height of 144 or 384 passes, 143 or 385 is refused.
constexpr std::uint16_t kCardLow = 144;
constexpr std::uint16_t kCardHigh = 384;

Status action_fail(std::string_view message) { return support::fail(std::string(message)); }

// Runs `check` on the locked state: `refusal` when it says no, kStateBroken
// when the state is broken.
template <class F>
Status checked_state(F check, std::string_view refusal) {
  // `with` wraps the answer of `check` in an optional, so an empty result means the broken mark
  // and a contained false means a refusal. `check` runs while the state's lock is held and that
  // lock is not recursive, so it must not reach for `STATE` itself.
  const auto passed = STATE().with([&](companion_rules::State& s) { return check(s); });
  if (!passed) return action_fail(kStateBroken);
  if (!*passed) return action_fail(refusal);
  return {};
}

// Sets (or empties) the voice request time, then re-applies scheduling.
Status request_voice(host::App& app, bool requested) {
  // The clock is read before the lock is taken, which leaves just the assignment inside it.
  const auto now = platform::clock_of(app)->now();
  const bool written = STATE()
                           .with([&](companion_rules::State& s) {
                             if (requested) {
                               s.voice_requested = now;
                             } else {
                               s.voice_requested.reset();
                             }
                           })
                           .has_value();
  if (!written) return action_fail(kStateBroken);
  // This comes after `with` has returned because `scheduling` takes `VOICE` and then `STATE`
  // itself; called from inside the lambda it would block on the lock already held.
  return scheduling(app);
}

// Shows, un-minimises and focuses the main window; `failure` when it is gone.
Status bring_main_forward(host::App& app, std::string_view failure) {
  // A failed lookup passes its own error on; `failure` is for a window that was found but is
  // closed. The closed check is repeated before each step, so a window that closes partway ends
  // the sequence with an error instead of a silent success.
  auto main = main_window(app);
  if (!main) return support::fail(std::move(main.error()));
  auto& window = **main;
  if (window.is_closed()) return action_fail(failure);
  window.show();
  if (window.is_closed()) return action_fail(failure);
  window.unminimize();
  if (window.is_closed()) return action_fail(failure);
  window.set_focus();
  return {};
}

constexpr std::string_view kVoiceGone = "That pet voice control is no longer available";

// The visitor for one accepted request, with one overload per kind of action; `std::visit` will
// not compile while a kind has no overload. It holds references into the frame of `action_body`
// and so must not outlive that call.
struct ActionBody {
  host::App& app;
  const companion_records::CompanionWindowRequest& request;
  host::Window& pet;

  Status operator()(const Action::Open& a) const {
    if (auto ok = checked_state([&](auto& s) { return s.task(a.taskID); }, "That pet task is no longer available");
        !ok)
      return ok;
    return notify(app, request);
  }
  Status operator()(const Action::Voice& a) const {
    // The token is checked before anything is written. The request time is stored before the main
    // page hears of it, so when `notify` fails the new value stays in the state.
    if (auto ok = checked_state([&](auto& s) { return s.voice(a.token); }, kVoiceGone); !ok) return ok;
    if (auto ok = request_voice(app, a.active); !ok) return ok;
    return notify(app, request);
  }
  Status operator()(const Action::Mute& a) const { return switched(a.token); }
  Status operator()(const Action::Output& a) const { return switched(a.token); }
  Status operator()(const Action::Review& a) const {
    if (auto ok = checked_state([&](auto& s) { return s.voice_review(a.token); },
                                "There is no current voice request to review");
        !ok)
      return ok;
    // The main page gets the request before its window is raised; if it cannot be told, the window
    // stays as it was and the caller gets that error.
    if (auto ok = notify(app, request); !ok) return ok;
    return bring_main_forward(app, "The voice request could not be shown");
  }
  Status operator()(const Action::Screen& a) const {
    if (auto ok = checked_state([&](auto& s) { return s.voice_screen(a.token); },
                                "Screen sharing is unavailable for this voice conversation");
        !ok)
      return ok;
    if (auto ok = notify(app, request); !ok) return ok;
    return bring_main_forward(app, "The screen sharing selector could not be shown");
  }
  Status operator()(const Action::Submit& a) const {
    const auto acceptable = [&](const companion_rules::State& s) {
      // The checks run from left to right and stop at the first no, and each refusal gives the
      // same message. A missing id is accepted, while a present one must pass
      // `companion_rules::text` with 128.
      return companion_rules::submission(a.text) && (!a.id || companion_rules::text(*a.id, 128)) && s.voice(a.token) &&
             s.context(a.context);
    };
    if (auto ok = checked_state(acceptable, "That pet instruction is no longer available"); !ok) return ok;
    // An instruction counts as a voice request too: it sets the request time just as a voice
    // action with `active` true does.
    if (auto ok = request_voice(app, true); !ok) return ok;
    return notify(app, request);
  }
  Status operator()(const Action::Layout& a) const {
    if (a.height < kCardLow || a.height > kCardHigh) return action_fail("The pet card height is invalid");
    // The flag is copied out so that the lock is free again before the native surface is called.
    const auto expanded = STATE().with([](companion_rules::State& s) { return s.expanded; });
    if (!expanded) return action_fail(kStateBroken);
    // A card that is not shown is no error.
    if (*expanded) (void)pet_surface::layout(app, a.height);
    return {};
  }
  Status operator()(const Action::Paint& a) const {
    auto bytes = companion_png::png(a.image);
    if (!bytes) return support::fail(std::move(bytes.error()));
    if (!pet_surface::paint(app, *bytes)) return action_fail("The transparent pet image could not be drawn");
    return {};
  }
  Status operator()(const Action::Hide&) const {
    // The outcome is kept, not returned at once, so the pet is cleared even when the main page
    // could not be told. If both fail, the error of `clear` is the one returned.
    auto forwarded = notify(app, request);
    if (auto cleared = clear(app, diagnostics::Event::UserHide); !cleared) return cleared;
    return forwarded;
  }
  Status operator()(const Action::Drag&) const {
    if (!pet.begin_move_drag()) return action_fail("The desktop pet could not be moved");
    return {};
  }
  Status operator()(const Action::Expand& a) const {
    // Two optionals are nested here: the outer one is empty when the state is broken, the inner
    // one when there is no payload to take a size from. The flag is written in either case of the
    // inner one.
    const auto size = STATE().with([&](companion_rules::State& s) {
      s.expanded = a.expanded;
      return s.payload ? std::optional<std::uint16_t>(s.payload->size) : std::nullopt;
    });
    if (!size) return action_fail(kStateBroken);
    if (!*size) return action_fail("The pet has no current content");
    // `false` tells `resize` that the window already existed. The three calls run in this order
    // outside the lock, and the first failure skips the rest.
    if (auto ok = resize(pet, **size, false); !ok) return ok;
    if (auto ok = surface(app, pet); !ok) return ok;
    return publish(app);
  }

  // Mute and output: the voice record named and active.
  Status switched(const std::string& token) const {
    // `s.voice` has to come first: the `&&` keeps the payload and its voice record from being
    // dereferenced when the token does not match.
    const auto active = [&](const companion_rules::State& s) { return s.voice(token) && s.payload->voice->active; };
    if (auto ok = checked_state(active, kVoiceGone); !ok) return ok;
    return notify(app, request);
  }
};

Status action_body(host::App& app, const host::Webview& webview, const companion_records::CompanionWindowRequest& request) {
  if (auto checked = commands::check(kPetPage, webview); !checked) return checked;
  // `accepts` does not renew the lease, so actions on the pet page do not extend the pet's life.
  if (auto accepted = accepts(app, request.lease); !accepted) return accepted;
  auto pet = app.window(companion_rules::kPetLabel);
  if (!pet) return action_fail("The desktop pet is unavailable");
  return std::visit(ActionBody{app, request, *pet}, request.action.value);
}

}  // namespace

runtime::Task<support::Status> companion_window_action(host::App& app, std::shared_ptr<host::Webview> webview,
                                                       companion_records::CompanionWindowRequest request) {
  // The lambda captures by reference, which works because `webview` and `request` are by-value
  // parameters kept in this coroutine's frame until the wait ends.
  auto done = co_await main<std::monostate>(app, [&]() -> support::Result<std::monostate> {
    if (auto acted = action_body(app, *webview, request); !acted) return support::fail(std::move(acted.error()));
    return std::monostate{};
  });
  if (!done) co_return support::fail(std::move(done.error()));
  co_return support::ok();
}

}  // namespace companion_window
