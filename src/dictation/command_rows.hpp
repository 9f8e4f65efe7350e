// The commands of the dictation service, one row each:
//   X(name, mode, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/dictation/dictation.hpp"

// clang-format off
#define ORVELLA_DICTATION_COMMANDS(X) \
  X(dictation_activate, async, R<dictation::DictationStatus>(App, Webview, Opt<Text>), ("app", "webview", "account"), "", pending) \
  X(dictation_audio, async, R<dictation::DictationAudio>(App, Webview, Text, Text), ("app", "webview", "account", "id"), "", pending) \
  X(dictation_cancel, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_dismiss, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_prepare, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_records, async, R<List<dictation::DictationRecord>>(App, Webview, Text), ("app", "webview", "account"), "", pending) \
  X(dictation_remove, async, Done(App, Webview, Text, Opt<Text>), ("app", "webview", "account", "id"), "", pending) \
  X(dictation_request_permissions, async, Done(App, Webview, Text), ("app", "webview", "account"), "", pending) \
  X(dictation_start, async, R<dictation::DictationStatus>(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_status, async, R<dictation::DictationStatus>(App, Webview, Text), ("app", "webview", "account"), "", pending) \
  X(dictation_stop, async, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", pending) \
  X(dictation_update, async, R<dictation::DictationStatus>(App, Webview, Text, Text, dictation::DictationPreferences), ("app", "webview", "account", "revision", "preferences"), "", pending)
// clang-format on
