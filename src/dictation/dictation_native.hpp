// The service's side of the dictation engine's C boundary: the one gateway
// every request passes (`call`, main thread, with its size limits and the
// reply envelope), the engine's two callbacks (`changed` turns a change notice
// into the DOM event "orvella:dictation-changed" in the main window;
// `authorized` answers whether the trusted main window shows the
// application's page), the set-up that sends "setup" once per process, and the
// cell `APP` that records it.
//
// The service holds the engine as an object (the real one by default) and
// passes it records; tests install a scripted one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/json.hpp"
#include "src/commands/caller.hpp"
#include "support/result.hpp"

namespace host {
class App;
class Webview;
}  // namespace host

namespace dictation::native {

using Json = support::json::Json;

inline constexpr std::string_view kWrongThread = "Dictation requires the main application thread";
inline constexpr std::string_view kInvalidRequest = "Invalid dictation request";
inline constexpr std::string_view kRequestTooLarge = "The dictation request is too large";
inline constexpr std::string_view kUnavailable = "Dictation is temporarily unavailable";
inline constexpr std::string_view kResponseTooLarge = "The dictation response is too large";
inline constexpr std::string_view kInvalidResponse = "Invalid dictation response";
inline constexpr std::string_view kFailed = "Dictation failed";
inline constexpr std::string_view kDirectoryUnavailable = "The dictation directory is unavailable";
inline constexpr std::string_view kAlreadyInitialized = "Dictation is already initialized";
inline constexpr std::string_view kChangedEvent = "orvella:dictation-changed";

// The calling-window check's refusals (the same words as Computer Use's).
inline constexpr std::string_view kUnverifiedCaller = commands::kUnverifiedCaller;
inline constexpr std::string_view kMainAppOnly = commands::kComputerAccessOnly;

inline constexpr std::size_t kMaxRequest = 100'000;
inline constexpr std::size_t kMaxReply = 25'165'824;
inline constexpr std::size_t kMaxError = 1'000;  // characters
inline constexpr std::size_t kMaxPayload = 4'096;

// The dictation engine as the service reaches it, on the main thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // Gives the engine the application it serves; before every request.
  virtual void attach(host::App& app) = 0;
  // The reply envelope to a request ({"ok":..., "result"/"error"}); nothing
  // when the engine gave no reply.
  virtual std::optional<Json> call(const Json& request) = 0;
  // The change notices (records) and the authorize question.
  virtual void set_callback(std::function<void(const Json&)> changed) = 0;
  virtual void set_authorize(std::function<bool()> authorize) = 0;
};

// The engine compiled into this executable.
std::shared_ptr<Engine> real_engine();
// Tests: the engine every later request uses.
void use_engine(std::shared_ptr<Engine> engine);

// The application handle, filled once by the first successful set-up.
class AppCell {
 public:
  // False when it was filled before (nothing changes).
  bool fill(const std::shared_ptr<host::App>& app);
  bool filled() const { return filled_.load(std::memory_order_acquire); }
  std::shared_ptr<host::App> get() const;
  // Tests only: empty again.
  void clear_for_tests();

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<host::App> app_;
  std::atomic<bool> filled_{false};
};
extern AppCell APP;

// Sends `request` to the engine: the envelope's "result" (null when missing),
// or the failure. Main thread of `app` only.
support::Result<Json> call(host::App& app, Json request);

// The change callback: the notice `payload` as the DOM event in the main
// window (nothing for a notice whose JSON text is over kMaxPayload bytes).
void changed(const Json& payload);
// The authorize callback.
bool authorized();

// Nothing once set up; else chooses the storage folder ("dictation" under the
// private storage root when a profile was opened in this process, else under
// the application data folder), sends "setup", fills APP and registers both
// callbacks. Main thread.
support::Status setup(host::App& app);

}  // namespace dictation::native
