// The commands of the desktop pet window, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/pet/companion_assets.hpp"
#include "src/pet/companion_window.hpp"
#include "src/pet/companion_records.hpp"

// clang-format off
#define ORVELLA_PET_COMMANDS(X) \
  X(companion_pick_assets, async, companion_window::kMainPage, R<Opt<companion_assets::CompanionAssetBundle>>(App, Webview), ("app", "webview"), "", companion_assets::companion_pick_assets) \
  X(companion_voice_claim, async, companion_window::kMainPage, R<Text>(App, Webview), ("app", "webview"), " Give the trusted main window the voice lease. The lease changes only scheduling and grants no microphone or action access.", companion_window::companion_voice_claim) \
  X(companion_voice_intent, async, companion_window::kMainPage, R<Opt<Text>>(App, Webview, Opt<Text>, Opt<bool>), ("app", "webview", "scope", "enabled"), " Remember the desired voice owner in this process, so that a recovered page can restore its own call. It neither opens audio nor grants action access.", companion_window::companion_voice_intent) \
  X(companion_voice_keepalive, async, companion_window::kMainPage, Done(App, Webview, Text, bool), ("app", "webview", "lease", "active"), "", companion_window::companion_voice_keepalive) \
  X(companion_window_action, async, companion_window::kPetPage, Done(App, Webview, companion_records::CompanionWindowRequest), ("app", "webview", "request"), "", companion_window::companion_window_action) \
  X(companion_window_claim, async, companion_window::kMainPage, R<Text>(App, Webview), ("app", "webview"), "", companion_window::companion_window_claim) \
  X(companion_window_focus, async, companion_window::kMainPage, Done(App, Webview, Text, Text), ("app", "webview", "lease", "task_id"), "", companion_window::companion_window_focus) \
  X(companion_window_hide, async, companion_window::kMainPage, Done(App, Webview, Text), ("app", "webview", "lease"), "", companion_window::companion_window_hide) \
  X(companion_window_read, async, companion_window::kPetPage, R<companion_records::CompanionWindowSnapshot>(App, Webview), ("app", "webview"), "", companion_window::companion_window_read) \
  X(companion_window_sync, async, companion_window::kSyncCaller, Done(App, Webview, Text, companion_records::CompanionWindowPayload), ("app", "webview", "lease", "payload"), "", companion_window::companion_window_sync)
// clang-format on
