// The commands of the dictation service, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/dictation/dictation.hpp"

// clang-format off
#define ORVELLA_DICTATION_COMMANDS(X) \
  X(dictation_activate, async, any, R<dictation::DictationStatus>(App, Webview, Opt<Text>), ("app", "webview", "account"), "", pending) \
  X(dictation_audio, async, any, R<dictation::DictationAudio>(App, Webview, Text, Text), ("app", "webview", "account", "id"), "", pending) \
  X(dictation_cancel, async, any, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_dismiss, async, any, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_prepare, async, any, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_records, async, any, R<List<dictation::DictationRecord>>(App, Webview, Text), ("app", "webview", "account"), "", pending) \
  X(dictation_remove, async, any, Done(App, Webview, Text, Opt<Text>), ("app", "webview", "account", "id"), "", pending) \
  X(dictation_request_permissions, async, any, Done(App, Webview, Text), ("app", "webview", "account"), "", pending) \
  X(dictation_start, async, any, R<dictation::DictationStatus>(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_status, async, any, R<dictation::DictationStatus>(App, Webview, Text), ("app", "webview", "account"), "", pending) \
  X(dictation_stop, async, any, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_update, async, any, R<dictation::DictationStatus>(App, Webview, Text, Text, dictation::DictationPreferences), ("app", "webview", "account", "revision", "preferences"), "", pending)
// clang-format on
