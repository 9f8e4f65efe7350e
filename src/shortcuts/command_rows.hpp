// The commands of the voice and Appshots shortcuts, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/shortcuts/appshots_shortcut.hpp"
#include "src/shortcuts/appshots_shortcut_state.hpp"
#include "src/shortcuts/voice_orb.hpp"
#include "src/shortcuts/voice_shortcut.hpp"
#include "src/shortcuts/voice_shortcut_state.hpp"

// clang-format off
#define ORVELLA_SHORTCUTS_COMMANDS(X) \
  X(appshots_shortcut_take, sync, computer_access, R<bool>(App, Webview, appshots_shortcut::state::AppshotsShortcutRequest), ("app", "webview", "request"), "", appshots_shortcut::appshots_shortcut_take) \
  X(voice_orb_update, sync, any, Done(App, double, Text), ("app", "level", "state"), " Send the voice level and state to the voice orb window, which drives its animation.", voice_orb::voice_orb_update) \
  X(voice_shortcut_status, sync, computer_access, R<voice_shortcut::state::VoiceShortcutStatus>(App, Webview), ("app", "webview"), "", voice_shortcut::voice_shortcut_status) \
  X(voice_shortcut_take, sync, computer_access, R<bool>(App, Webview, voice_shortcut::state::VoiceShortcutRequest), ("app", "webview", "request"), "", voice_shortcut::voice_shortcut_take) \
  X(appshots_shortcut_status, async, computer_access, R<appshots_shortcut::state::AppshotsShortcutStatus>(App, Webview), ("app", "webview"), "", appshots_shortcut::appshots_shortcut_status) \
  X(appshots_shortcut_update, async, computer_access, R<appshots_shortcut::state::AppshotsShortcutStatus>(App, Webview, appshots_shortcut::state::AppshotsShortcutChoice), ("app", "webview", "choice"), "", appshots_shortcut::appshots_shortcut_update) \
  X(voice_orb_hide, async, any, Done(App), ("app"), " Hide the floating voice orb.", voice_orb::voice_orb_hide) \
  X(voice_orb_show, async, any, Done(App), ("app"), " Show the floating voice orb: a small, transparent, always-on-top window that does not take focus.", voice_orb::voice_orb_show) \
  X(voice_shortcut_update, async, computer_access, R<voice_shortcut::state::VoiceShortcutStatus>(App, Webview, voice_shortcut::state::VoiceShortcutChoice), ("app", "webview", "choice"), "", voice_shortcut::voice_shortcut_update)
// clang-format on
