/*
 * Holds command bodies the page uses around start-up and logging: following the server's start,
 * writing page messages to the log, and fetching context for an error report. await_initialization
 * streams progress over a channel but takes its answer from a separate future. Page messages pass
 * through frontend_log_text before they are logged, which keeps each on one line and bounded.
 */
#include "src/shell/start_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <variant>

#include "src/log/logging.hpp"
#include "support/log.hpp"

namespace shell_commands {

namespace log = support::log;

runtime::Task<support::Result<server::ServerReadyData>> await_initialization(
    commands::State<server::ServerState> state, commands::State<init_progress::InitState> init_state,
    commands::Channel<server::InitStep> events) {
  // Both are copied out of the shared state, so this call waits on its own objects.
  const auto ready = state->server_ready;
  auto progress = init_state->receiver;
  const auto is_done = [](const server::InitStep& step) {
    return std::holds_alternative<server::InitStep::Done>(step.step);
  };
  // A record that cannot be sent (the page has gone) is dropped.
  auto record = progress.borrow();
  (void)events.send(record);
  // The current step has already been sent, so a page that asks after Done gets that one record
  // and goes straight to the result. If no further change can come, the loop ends early and the
  // future still decides the answer.
  while (!is_done(record)) {
    auto wait = progress.changed();
    const bool changed = co_await std::move(wait);
    if (!changed) break;
    record = progress.borrow_and_update();
    (void)events.send(record);
  }
  auto result = ready.get();
  auto outcome = co_await std::move(result);
  if (!outcome) co_return support::fail("Failed to get server status");
  co_return std::move(*outcome);
}

// Works in whole units, an escape or a character, so the limit never splits one. The first unit
// that does not fit ends the text, and the cut mark is added beyond the limit.
std::string frontend_log_text(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), FRONTEND_LOG_LIMIT));
  for (std::size_t at = 0; at < message.size();) {
    const auto c = static_cast<unsigned char>(message[at]);
    std::string unit;
    std::size_t length = 1;
    switch (c) {
      case '\n':
        unit = "\\n";
        break;
      case '\r':
        unit = "\\r";
        break;
      case '\t':
        unit = "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          unit = hex;
        } else if (c >= 0xC0) {
          // Keep a multi-byte character whole (its continuation bytes follow).
          while (at + length < message.size() && (static_cast<unsigned char>(message[at + length]) & 0xC0) == 0x80 &&
                 length < 4)
            ++length;
          unit = std::string(message.substr(at, length));
        } else {
          unit = std::string(1, static_cast<char>(c));
        }
    }
    if (out.size() + unit.size() > FRONTEND_LOG_LIMIT) {
      out += FRONTEND_LOG_CUT;
      break;
    }
    out += unit;
    at += length;
  }
  return out;
}

// The prefix is added after cutting and does not count towards the limit.
void frontend_log(std::string message) { log::info("sidecar", "[frontend] " + frontend_log_text(message)); }

// A standard exception while reading gives an empty text, so an error report can go on without its
// context.
runtime::Task<std::string> error_report_context(host::App&) {
  std::string text;
  try {
    auto read = runtime::blocking([] { return logging::report_context(); });
    text = co_await std::move(read);
  } catch (const std::exception&) {
    text.clear();
  }
  co_return text;
}

}  // namespace shell_commands
