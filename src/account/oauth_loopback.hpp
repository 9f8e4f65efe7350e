// The loopback sign-in listener of the browser sign-in: an HTTP/1 listener
// (Boost.Beast) on 127.0.0.1 on a thread of its own. It serves every connection
// as it arrives, each within time limits of its own (at most kMaxConnections at
// once), so connections left idle never hold up the callback, and answers
// three routes:
//
//   GET  /callback?...&state=<attempt value>&ticket=...   once: the hand-off page; the ticket goes to the page
//   GET  /signed-in                                        after the callback: the hand-off page again
//   POST /open/<token>   (Origin of the listener)          after the callback: 303 to /signed-in; the app comes forward
//
// Everything else gets "400 Bad Request". Each listener belongs to one sign-in
// attempt: it accepts a callback only when it carries that attempt's value
// (made by the application, added to the sign-in address by the browser
// opener, compared in constant time), and it ends when its deadline passes
// (300 s, or 60 s after the callback when that is later) or a newer attempt
// starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/account_store/license.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace license {

// Raised by every listener start; only the listener holding the latest value serves.
extern std::atomic<std::uint64_t> OAUTH_ATTEMPT;

inline constexpr std::string_view kLoopbackFailed = "Could not start browser sign-in";
inline constexpr std::string_view kUnavailableSentence =
    "This handoff is unavailable. Open Orvella from the Dock, or start sign-in again.";
// The query parameter that carries the attempt's value.
inline constexpr std::string_view kAttemptParameter = "state";

// Decodes one query value: "+" is a space, "%XX" a byte, a stray "%" stays;
// invalid UTF-8 becomes U+FFFD. Never fails.
std::string urldecode(std::string_view text);

// What a listener does besides answering.
struct LoopbackHooks {
  std::function<void(OauthTicket)> ticket;  // after the callback's answer was written
  std::function<void()> open;               // after the open request's answer was written
  std::shared_ptr<support::Clock> clock = support::Clock::system();
  std::chrono::seconds lifetime{300};
};

// Binds 127.0.0.1:0, starts the attempt and its listener on the listener
// thread (the earlier attempt's listener is stopped and its thread joined
// first); gives the port.
support::Result<std::uint16_t> start_loopback(LoopbackHooks hooks);
// Ends the running listener, if there is one, and joins its thread.
void stop_loopback();
// The value the current attempt's callback must carry; none without a current listener.
std::optional<support::Secret> current_attempt_value();

// The command: a listener whose ticket goes to the sign-in window and whose
// open request brings the application's window back.
support::Result<std::uint16_t> start_oauth_loopback(host::App& app);

// ---- the listener's decisions, for its loop and for tests ----
namespace loopback {

// Connections served at once; one accepted beyond them is closed at once.
inline constexpr std::size_t kMaxConnections = 64;

// The ticket of a callback target carrying `attempt_value`; none: 400.
std::optional<std::string> ticket_of(std::string_view target, const support::Secret& attempt_value);
// The whole answer (status line, headers in order, body).
std::string answer(std::string_view status, std::string_view body, std::string_view extra_header = {});
std::string handoff_page(std::string_view open_path, long long open_wait_ms);

}  // namespace loopback

}  // namespace license
