// The dictation engine's four entry points, exported by the main executable
// with C linkage. Texts are NUL-terminated UTF-8. A request stays the caller's;
// a reply is the caller's from the moment it is returned and goes back to
// ov_dictation_free exactly once. Main thread only (ov_dictation_free: any).
//
//   char* reply = ov_dictation_call("{\"action\":\"status\",\"account\":\"a\"}");
//   ...  // {"ok":true,"result":{...}} or {"ok":false,"error":"..."}
//   ov_dictation_free(reply);
#pragma once

#include <functional>
#include <string>
#include <string_view>

extern "C" {
char* ov_dictation_call(const char* request);
void ov_dictation_free(char* reply);
void ov_dictation_set_callback(void (*callback)(const char*));
void ov_dictation_set_authorize(bool (*authorize)());
}

#include "src/dictation/dictation_manager.hpp"

namespace dictation_engine {

inline constexpr std::string_view kInvalidRequest = "Invalid desktop dictation request.";
inline constexpr std::string_view kInvalidInitialization = "Invalid dictation initialization.";
inline constexpr std::string_view kAccountRequired = "A dictation account is required.";
inline constexpr std::string_view kUnknownAction = "Unknown desktop dictation action.";
inline constexpr std::string_view kInvalidComposerRequest = "Invalid composer dictation request.";
inline constexpr std::string_view kInvalidComposerTake = "Invalid composer dictation take.";
inline constexpr std::string_view kInvalidSettings = "Invalid dictation settings.";
inline constexpr std::string_view kTakeGone = "This dictation take is no longer active.";
inline constexpr std::string_view kResultGone = "This dictation result is no longer current.";
inline constexpr std::string_view kChooseRecording = "Choose a recording.";
// The reply when no envelope can be written.
inline constexpr std::string_view kFallbackReply = R"({"ok":false,"error":"Dictation response unavailable"})";
inline constexpr std::size_t kMaxRequest = 100'000;

// The engine's typed entries, which the dictation service calls; the C entries
// above are adapters over them. Main thread.
//
// A request record in, its reply envelope out: {"ok":true,"result":...} or
// {"ok":false,"error":"..."}, the refusals of ov_dictation_call included.
OrderedJson call(const Json& request);
// The change notices, as records; an empty function drops them.
void set_callback(std::function<void(const OrderedJson&)> callback);
// The authorize question; an empty function counts as false.
void set_authorize(std::function<bool()> authorize);

// The dispatcher behind ov_dictation_call: the reply envelope's text.
std::string dictationCall(const char* request);

}  // namespace dictation_engine
