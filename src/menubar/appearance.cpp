/*
 * Draws the app icon in a chosen colour, shows it on the app's windows and remembers the choice in
 * a small JSON settings file. The two commands and `restore` are coroutines that send their work
 * to the main thread, where `apply` must run. That work reaches the one process-wide `Runtime`
 * through `with_icon_state`, which locks it and refuses it once an exception has escaped. `change`
 * shows an icon before saving it and tries to go back if saving fails, while `restore` replays the
 * saved choice. Failures are kept as text in the runtime, so a later `status` can report them
 * beside the selected choice.
 */
#include "src/menubar/appearance.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "host/app.hpp"
#include "host/window.hpp"
#include "src/commands/caller.hpp"
#include "src/menubar/dock_artwork.hpp"
#include "src/commands/main_call.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/settings_file.hpp"

namespace appearance {

namespace {

constexpr std::string_view kAppearanceLog = "orvella_lib::appearance";
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

// The icon state with its lock. A holder that fails while holding it leaves
// the state unusable (kStateUnavailable), never repaired.
struct IconState {
  std::mutex mutex;
  Runtime runtime;
  // Set when an exception leaves `with_icon_state`; a failed result returned by the callback does
  // not set it. Only `testing::reset` clears it.
  bool unusable = false;
};

// Showing a choice fails with its text here (tests only).
struct IconShowFailures {
  std::mutex mutex;
  std::map<DockIconChoice, std::string> texts;
};

IconShowFailures& ICON_SHOW_FAILURES() {
  static IconShowFailures failures;
  return failures;
}

// Created on first use, which C++ makes safe when several threads arrive at once.
IconState& ICON_STATE() {
  static IconState state;
  return state;
}

// Runs `f` on the locked runtime.
template <class F>
auto with_icon_state(F f) -> decltype(f(std::declval<Runtime&>())) {
  // The mutex is not recursive and stays held while `f` runs, so `f` must not call `status` or
  // anything else that comes back here.
  auto& state = ICON_STATE();
  std::lock_guard lock(state.mutex);
  if (state.unusable) return support::fail(std::string(kStateUnavailable));
  try {
    return f(state.runtime);
  } catch (...) {
    // The runtime may be half changed at this point, so later callers get kStateUnavailable
    // instead of reading it.
    state.unusable = true;
    throw;
  }
}

// Runs `f` on the main thread and waits for its answer.
template <class T>
runtime::Task<support::Result<T>> on_icon_thread(host::App& app, std::function<support::Result<T>()> f) {
  return main_call::run<T>(app, std::move(f), kServiceUnavailable, kServiceStopped);
}

// Rounds to nearest and clamps before the cast, because converting an out-of-range double to a
// byte is undefined.
std::uint8_t icon_byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0)); }

// Scales the colours by alpha in place: 200 at alpha 128 becomes 100. Alpha itself is unchanged,
// and a trailing group of fewer than four bytes is left alone.
void premultiply_icon(std::span<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const double a = rgba[i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) rgba[i + c] = icon_byte(rgba[i + c] * a);
  }
}

// Inverse of `premultiply_icon` up to rounding: 100 at alpha 128 comes back as 199, not 200.
void unpremultiply_icon(std::span<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const double a = rgba[i + 3] / 255.0;
    // A fully transparent pixel has no colour to recover, and dividing by its alpha would be a
    // division by zero.
    if (a == 0) continue;
    for (int c = 0; c < 3; ++c) rgba[i + c] = icon_byte(rgba[i + c] / a);
  }
}

}  // namespace

// The steps below are this module's own (the header shows the commands).

// Shows `choice` as every window's icon. Main thread only.
support::Status apply(host::App& app, DockIconChoice choice) {
  if (!app.on_main_thread()) return support::fail(std::string(kNotMainThread));
  {
    // The inner scope releases this lock before the image work begins.
    auto& failures = ICON_SHOW_FAILURES();
    std::lock_guard lock(failures.mutex);
    if (const auto it = failures.texts.find(choice); it != failures.texts.end()) return support::fail(it->second);
  }
  auto image = png(choice);
  if (!image) return support::fail(image.error());
  auto pixels = dock_artwork::decode(*image);
  // Only one side length is passed on below, so the image has to be square.
  if (!pixels || pixels->width != pixels->height) return support::fail(std::string(kVariantUndecodable));
  auto shown = app.set_default_icon(host::WindowIcon{static_cast<int>(pixels->width), std::move(pixels->rgba)});
  if (!shown) return support::fail(std::string(kNotShown));
  return support::ok();
}

// Runs under the icon lock on the main thread. If showing fails, the file and the selection stay
// as they were and only the error is recorded.
support::Status change(host::App& app, const std::filesystem::path& at, DockIconChoice choice, Runtime& runtime) {
  const auto previous = runtime.selected;
  if (auto shown = apply(app, choice); !shown) {
    runtime.error = shown.error();
    return shown;
  }
  // Saved only after the icon was shown, so a choice that cannot be displayed never reaches the
  // file.
  auto saved = write(at, choice);
  if (saved) {
    runtime.selected = choice;
    runtime.error.reset();
    return support::ok();
  }
  // The file was not written, so the previous icon is shown again to match the selection that is
  // still recorded.
  if (apply(app, previous)) {
    runtime.error = saved.error() + std::string(kRestored);
  } else {
    // Going back failed as well, so the new icon is still the one on display; the selection
    // follows what is shown, not what is saved.
    runtime.selected = choice;
    runtime.error = saved.error() + std::string(kNotRestored);
  }
  return support::fail(*runtime.error);
}

// A failed read or display leaves `selected` untouched and records the error; success clears an
// earlier error.
support::Status restore_saved(host::App& app, const std::filesystem::path& at, Runtime& runtime) {
  auto saved = read(at);
  if (!saved) {
    runtime.error = saved.error();
    return support::fail(saved.error());
  }
  // "default" is what every start shows until told otherwise.
  if (*saved != DockIconChoice::Default) {
    if (auto shown = apply(app, *saved); !shown) {
      runtime.error = shown.error();
      return shown;
    }
  }
  runtime.selected = *saved;
  runtime.error.reset();
  return support::ok();
}

// One choice that cannot be drawn fails the whole list, and with it `status`.
support::Result<std::vector<DockIconOption>> options() {
  std::vector<DockIconOption> out;
  for (const auto choice : kChoices) {
    auto image = png(choice);
    if (!image) return support::fail(image.error());
    out.push_back({choice, std::string(choice_label(choice)),
                   std::string(kDataUrlPrefix) + support::crypto::base64_encode(*image)});
  }
  return out;
}

support::Result<DockIconStatus> status() {
  // The images are built before the lock is taken, so encoding them does not hold up other users
  // of the state.
  auto offered = options();
  if (!offered) return support::fail(offered.error());
  return with_icon_state([&](Runtime& runtime) -> support::Result<DockIconStatus> {
    return DockIconStatus{true, runtime.selected, std::move(*offered), runtime.error};
  });
}

// These names are also the stored format: `write` puts them in the file and `read` compares
// against them, so renaming one makes files already saved with it invalid.
std::string_view choice_name(DockIconChoice choice) {
  switch (choice) {
    case DockIconChoice::Graphite:
      return "graphite";
    case DockIconChoice::Indigo:
      return "indigo";
    case DockIconChoice::Default:
      break;
  }
  return "default";
}

std::string_view choice_label(DockIconChoice choice) {
  switch (choice) {
    case DockIconChoice::Graphite:
      return "Graphite";
    case DockIconChoice::Indigo:
      return "Indigo";
    case DockIconChoice::Default:
      break;
  }
  return "Default";
}

// No colour means the artwork is used as it is.
std::optional<Rgb> base_colour(DockIconChoice choice) {
  switch (choice) {
    case DockIconChoice::Graphite:
      return Rgb{53, 56, 64};
    case DockIconChoice::Indigo:
      return Rgb{73, 69, 134};
    case DockIconChoice::Default:
      break;
  }
  return std::nullopt;
}

// Expects premultiplied RGBA and takes brightness from the red channel alone. After undoing alpha,
// 13 or less gives the base colour, 255 gives white, and values between are blended linearly. For
// Graphite, an opaque pixel with red 134 has t = (134 - 13) / 242 = 0.5, which yields 154, 156,
// 160.
void recolor(std::span<std::uint8_t> premultiplied, Rgb base) {
  const double bases[3] = {double(base.red), double(base.green), double(base.blue)};
  for (std::size_t i = 0; i + 3 < premultiplied.size(); i += 4) {
    const std::uint8_t alpha = premultiplied[i + 3];
    if (alpha == 0) continue;
    const double a = alpha / 255.0;
    const double t = std::clamp((premultiplied[i] / a - 13.0) / 242.0, 0.0, 1.0);
    // Multiplying by `a` keeps the result premultiplied, as the caller's later
    // `unpremultiply_icon` expects.
    for (int c = 0; c < 3; ++c) premultiplied[i + c] = icon_byte(((255.0 - bases[c]) * t + bases[c]) * a);
  }
}

support::Result<std::string> png(DockIconChoice choice) {
  const auto artwork = dock_artwork::png();
  const auto base = base_colour(choice);
  // The default choice returns the embedded bytes without decoding them, so the checks below do
  // not apply to it.
  if (!base) return std::string(artwork);
  auto pixels = dock_artwork::decode(artwork);
  if (!pixels) return support::fail(std::string(kArtworkUndecodable));
  if (pixels->width != dock_artwork::kSide || pixels->height != dock_artwork::kSide ||
      pixels->rgba.size() != std::size_t(dock_artwork::kSide) * dock_artwork::kSide * 4)
    return support::fail(std::string(kUnsupportedFormat));
  // Drawn into a premultiplied buffer, recoloured there, written back straight.
  premultiply_icon(pixels->rgba);
  recolor(pixels->rgba, *base);
  unpremultiply_icon(pixels->rgba);
  auto encoded = dock_artwork::encode(*pixels);
  if (!encoded) return support::fail(std::string(kNotEncoded));
  if (encoded->size() > kMaxImageBytes) return support::fail(std::string(kTooLarge));
  return encoded;
}

// An oversized file counts as invalid content, while other read failures are reported as
// unreadable.
support::Result<DockIconChoice> read(const std::filesystem::path& at) {
  auto bytes = support::settings_file::read(at, kMaxSettingsBytes);
  if (!bytes) {
    return support::fail(std::string(bytes.error() == support::settings_file::ReadFailure::too_large ? kInvalid
                                                                                                      : kUnreadable));
  }
  // A successful read that yields no content means nothing has been chosen yet, which is not an
  // error.
  if (!*bytes) return DockIconChoice::Default;
  // One object whose only key is "choice" (a second "choice" is refused by the
  // strict reader), white space around it.
  auto parsed = support::json::parse_strict(**bytes);
  if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->contains("choice"))
    return support::fail(std::string(kInvalid));
  const auto& value = parsed->at("choice");
  if (value.is_string()) {
    for (const auto choice : kChoices) {
      if (value.get_ref<const std::string&>() == choice_name(choice)) return choice;
    }
  }
  return support::fail(std::string(kInvalid));
}

// Produces, for example, {"choice":"indigo"}. Building it by hand works because no choice name
// contains a character that JSON must escape.
support::Status write(const std::filesystem::path& at, DockIconChoice choice) {
  // A bare file name has no parent folder and is refused.
  if (at.parent_path().empty()) return support::fail(std::string(kNoDirectory));
  const std::string bytes = R"({"choice":")" + std::string(choice_name(choice)) + "\"}";
  if (!support::settings_file::write(at, kTemporaryPrefix, bytes)) return support::fail(std::string(kNotSaved));
  return support::ok();
}

support::Result<std::filesystem::path> path(const host::App& app) {
  const auto& folder = app.dirs().app_data;
  if (folder.empty()) return support::fail(std::string(kNoDirectory));
  return folder / kFileName;
}

runtime::Task<support::Result<DockIconStatus>> dock_icon_status(host::App& app, commands::CallingWebview) {
  co_return co_await on_icon_thread<DockIconStatus>(app, [] { return status(); });
}

runtime::Task<support::Result<DockIconStatus>> dock_icon_update(host::App& app, commands::CallingWebview webview,
                                                                DockIconChoice choice) {
  auto found = path(app);
  if (!found) co_return support::fail(found.error());
  // Named before the co_await: g++ 12 can destroy a temporary with captures
  // twice when it stands inside a co_await expression.
  std::function<support::Result<DockIconStatus>()> work = [&app, webview, choice,
                                                           settings = *found]() -> support::Result<DockIconStatus> {
    // Checked when the work runs on the main thread, not when the command arrives, since the
    // calling window may change while the work waits.
    if (!commands::admits(kIconCaller, *webview)) return support::fail(std::string(kWindowGone));
    auto changed = with_icon_state([&](Runtime& runtime) { return change(app, settings, choice, runtime); });
    if (!changed) return support::fail(changed.error());
    // Called after `with_icon_state` has returned, because `status` takes the same lock.
    return status();
  };
  co_return co_await on_icon_thread<DockIconStatus>(app, std::move(work));
}

// Reports no failure to its caller: the error is stored for `status` and a fixed warning is logged
// without the error text.
runtime::Task<void> restore(host::App& app) {
  support::Status done = support::ok();
  auto found = path(app);
  if (!found) {
    done = support::fail(found.error());
  } else {
    std::function<support::Result<std::monostate>()> work = [&app, settings = *found]() -> support::Result<std::monostate> {
      auto done_here = with_icon_state([&](Runtime& runtime) { return restore_saved(app, settings, runtime); });
      if (!done_here) return support::fail(done_here.error());
      return std::monostate{};
    };
    auto restored = co_await on_icon_thread<std::monostate>(app, std::move(work));
    if (!restored) done = support::fail(restored.error());
  }
  if (!done) {
    auto& state = ICON_STATE();
    {
      std::lock_guard lock(state.mutex);
      // Repeats what `restore_saved` may have stored, but also covers failures that never got that
      // far, such as a missing folder or main-thread work that could not run.
      if (!state.unusable) state.runtime.error = done.error();
    }
    support::log::warn(kAppearanceLog, kRestoreWarning);
  }
}

namespace testing {

void reset() {
  auto& state = ICON_STATE();
  std::lock_guard lock(state.mutex);
  state.runtime = Runtime{};
  state.unusable = false;
  // Locked after the icon state, the same order as when `change` calls `apply`; reversing it could
  // deadlock.
  auto& failures = ICON_SHOW_FAILURES();
  std::lock_guard failures_lock(failures.mutex);
  failures.texts.clear();
}

// A message makes `apply` fail with that text for this choice until it is removed by passing no
// message or by `reset`.
void fail_showing(DockIconChoice choice, std::optional<std::string> message) {
  auto& failures = ICON_SHOW_FAILURES();
  std::lock_guard lock(failures.mutex);
  if (message) {
    failures.texts[choice] = std::move(*message);
  } else {
    failures.texts.erase(choice);
  }
}

}  // namespace testing

}  // namespace appearance
