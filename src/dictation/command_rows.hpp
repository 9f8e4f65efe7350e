// The commands of the dictation service, one row each:
//   X(name, mode, caller, signature, (parameter names), documentation, body)
// (src/commands/row.hpp says how a row is written).
#pragma once

#include "src/commands/row.hpp"
#include "src/dictation/dictation.hpp"

// clang-format off
#define ORVELLA_DICTATION_COMMANDS(X) \
  X(dictation_activate, async, computer_access, R<dictation::DictationStatus>(App, Webview, Opt<Text>), ("app", "webview", "account"), "", dictation::dictation_activate) \
  X(dictation_audio, async, computer_access, R<dictation::DictationAudio>(App, Webview, Text, Text), ("app", "webview", "account", "id"), "", dictation::dictation_audio) \
  X(dictation_cancel, async, computer_access, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", dictation::dictation_cancel) \
  X(dictation_dismiss, async, computer_access, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", dictation::dictation_dismiss) \
  X(dictation_prepare, async, computer_access, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", dictation::dictation_prepare) \
  X(dictation_records, async, computer_access, R<List<dictation::DictationRecord>>(App, Webview, Text), ("app", "webview", "account"), "", dictation::dictation_records) \
  X(dictation_remove, async, computer_access, Done(App, Webview, Text, Opt<Text>), ("app", "webview", "account", "id"), "", dictation::dictation_remove) \
  X(dictation_request_permissions, async, computer_access, Done(App, Webview, Text), ("app", "webview", "account"), "", dictation::dictation_request_permissions) \
  X(dictation_start, async, computer_access, R<dictation::DictationStatus>(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", dictation::dictation_start) \
  X(dictation_status, async, computer_access, R<dictation::DictationStatus>(App, Webview, Text), ("app", "webview", "account"), "", dictation::dictation_status) \
  X(dictation_stop, async, computer_access, Done(App, Webview, Text, Text), ("app", "webview", "account", "token"), "", dictation::dictation_stop) \
  X(dictation_update, async, computer_access, R<dictation::DictationStatus>(App, Webview, Text, Text, dictation::DictationPreferences), ("app", "webview", "account", "revision", "preferences"), "", dictation::dictation_update)
// clang-format on
