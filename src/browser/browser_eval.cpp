/*
 * Runs scripts in panel pages and brings each value back to the command that asked for it.
 * browser_panel_eval_result files a reply slot under a fresh id in the state's evaluations, hands
 * the wrapped expression to the web view and polls the slot from a blocking worker. The reply
 * enters through on_private_message, either as a whole record or as a header whose chunks are then
 * pulled one at a time through drive. Both routes end in deliver, which removes the entry as it
 * answers. The entry must be filed before the script is handed over, because a reply whose id is
 * not in the map is dropped.
 */
#include "src/browser/browser_eval.hpp"

#include <fmt/format.h>

#include "src/browser/browser_events.hpp"
#include "src/browser/browser_scripts.hpp"
#include "src/commands/events.hpp"
#include "support/crypto.hpp"

namespace browser_panel {

namespace {

using Json = support::json::Json;
using OrderedJson = support::json::OrderedJson;
using browser_transport::EvalPayload;

// Starts a chunked transfer. The choice is made inside state.with and acted on after it returns,
// since deliver, which drive may also call, enters state.with itself.
void header_arrived(host::App& app, BrowserPanelState& state, const std::string& label,
                    const browser_transport::Header& header) {
  enum class Next { nothing, too_large, pull, empty };
  const auto next = state.with([&](BrowserPanelState::Record& r) {
    const auto entry = r.evaluations.find(header.id);
    // The evaluation may have ended already, for example by timing out; its late header is
    // dropped.
    if (entry == r.evaluations.end()) return Next::nothing;
    // The announced count comes from outside, so it is bounded before a transfer is built from it.
    if (header.chunks > browser_transport::kMaxChunks) return Next::too_large;
    // A second header for the same id replaces the transfer, and the chunks stored so far go with
    // it.
    entry->second.transfer.emplace(header.chunks);
    return header.chunks == 0 ? Next::empty : Next::pull;
  });
  switch (next) {
    case Next::nothing:
      return;
    case Next::too_large:
      deliver(state, header.id, support::fail(std::string(browser_transport::kTooLarge)));
      return;
    case Next::pull:
      drive(app, state, label, header.id, PullChunk{0});
      return;
    case Next::empty:
      drive(app, state, label, header.id, Complete{""});
      return;
  }
}

// Stores one chunk and picks the next step. Transfers go in lock step: the header pulls chunk 0,
// and each stored chunk pulls the one next_missing names until it names none; then the joined text
// goes to drive as Complete.
void chunk_arrived(host::App& app, BrowserPanelState& state, const std::string& label, browser_transport::Chunk chunk) {
  struct Next {
    enum { ignore, too_large, pull, done } kind = ignore;
    std::uint64_t seq = 0;
    // Read only when kind is done; the empty string is just a starting value.
    support::Result<std::string> joined = std::string();
  };
  auto next = state.with([&](BrowserPanelState::Record& r) {
    Next out;
    const auto entry = r.evaluations.find(chunk.id);
    // A chunk counts only after its header has created the transfer.
    if (entry == r.evaluations.end() || !entry->second.transfer) return out;
    auto& transfer = *entry->second.transfer;
    // Only b64 is moved out of the chunk; its id is still needed after the lambda. A chunk that
    // store refuses triggers no further pull.
    if (!transfer.store(chunk.seq, std::move(chunk.b64))) return out;
    // Tested after every stored chunk, so an oversized transfer stops at the chunk that crosses
    // the limit instead of being pulled to its end.
    if (transfer.bytes() > browser_transport::kMaxChunkedBytes) {
      out.kind = Next::too_large;
    } else if (const auto missing = transfer.next_missing()) {
      out.kind = Next::pull;
      out.seq = *missing;
    } else {
      out.kind = Next::done;
      out.joined = transfer.assemble();
    }
    return out;
  });
  switch (next.kind) {
    case Next::ignore:
      return;
    case Next::too_large:
      deliver(state, chunk.id, support::fail(std::string(browser_transport::kTooLarge)));
      return;
    case Next::pull:
      drive(app, state, label, chunk.id, PullChunk{next.seq});
      return;
    case Next::done:
      if (next.joined) {
        drive(app, state, label, chunk.id, Complete{std::move(*next.joined)});
      } else {
        // A failed assembly is written as an ordinary failed record, so it reaches the waiting
        // command by the same path as a script's own error. Building it as JSON escapes whatever
        // the error text holds.
        drive(app, state, label, chunk.id,
              Complete{OrderedJson{{"id", chunk.id}, {"ok", false}, {"error", next.joined.error()}}.dump()});
      }
      return;
  }
}

// Waits for the reply of one evaluation until `deadline` (blocking worker).
Outcome await_reply(ReplySlot& slot, const support::Clock& clock, support::Clock::Monotonic deadline,
                    const std::optional<computer::control::Ticket>& ticket) {
  // Each turn checks the ticket, waits up to 25 ms for the slot, then looks at the clock. With the
  // deadline tested last, a reply already in the slot is returned even when the time has run out,
  // and a refused ticket ends the wait within about one turn.
  for (;;) {
    if (ticket) {
      if (auto still = ticket->check(); !still) return support::fail(still.error());
    }
    Outcome out = Json(nullptr);
    switch (slot.wait(kPollInterval, out)) {
      case ReplySlot::Wait::answered:
        // A refused ticket wins over a reply of the same turn.
        if (ticket) {
          if (auto still = ticket->check(); !still) return support::fail(still.error());
        }
        return out;
      case ReplySlot::Wait::closed:
        return support::fail(std::string(kClosedUnanswered));
      case ReplySlot::Wait::waiting:
        break;
    }
    if (clock.now() >= deadline) return support::fail(std::string(kTimedOut));
  }
}

}  // namespace

std::string init_script() {
  return fmt::format("{}\n{}\n{}", browser_scripts::result_bridge, browser_scripts::post_hook,
                     browser_scripts::agent_driver);
}

std::string evaluation_script(std::string_view evaluation_id, std::string_view expression) {
  std::string id;
  for (const char c : evaluation_id) {
    // The id lands inside a double-quoted script literal, which a quote would end early. Ids from
    // evaluation_id hold only letters and digits and pass unchanged.
    if (c != '"') id.push_back(c);
  }
  // Doubled braces are fmt's escape for single ones. The line feed after the expression keeps a
  // trailing // comment in it from swallowing the closing parentheses. An undefined value becomes
  // null, which JSON can carry: "1 + 1" gives ok true with result 2, "void 0" gives ok true with
  // result null.
  return fmt::format(
      "(async () => {{\n"
      "  const __ovId = \"{}\";\n"
      "  let __ovRecord;\n"
      "  try {{\n"
      "    const __ovValue = await (async () => ({}\n))();\n"
      "    __ovRecord = {{ ok: true, result: __ovValue === undefined ? null : __ovValue }};\n"
      "  }} catch (e) {{\n"
      "    __ovRecord = {{ ok: false, error: (e && typeof e.message === \"string\" && e.message) ? e.message : "
      "String(e) }};\n"
      "  }}\n"
      "  __ovRecord.id = __ovId;\n"
      "  if (typeof window.__OV_RESULT__ === \"function\") window.__OV_RESULT__(__ovRecord);\n"
      "}})();",
      id, expression);
}

std::string control_wrapper(std::uint64_t epoch, std::string_view operation_id, std::string_view expression) {
  // The operation id is dumped as JSON, so its quotes and backslashes arrive escaped. Epoch 7, id
  // op-1 and expression f() give window.__OV_AGENT__.controlled(7, "op-1", async () => (f())).
  return fmt::format("window.__OV_AGENT__.controlled({}, {}, async () => ({}))", epoch,
                     Json(std::string(operation_id)).dump(), expression);
}

std::string evaluation_id() {
  std::string id = "ov";
  for (const char c : support::crypto::uuid_v4()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

void on_title_changed(host::App& app, BrowserPanelState& state, const std::string& label, const std::string& title) {
  if (!title.starts_with(browser_transport::kPrefix)) {
    state.with([&](BrowserPanelState::Record& r) { r.titles[label] = title; });
    (void)app.emit(kTitleEvent, OrderedJson::array({label, title}));
    return;
  }
  // The title is the page's to write: a marker there is never a title, and it
  // completes nothing (results come on the private channel).
  auto marker = browser_transport::parse_marker(std::string_view(title).substr(browser_transport::kPrefix.size()));
  if (!marker) (void)app.emit(kErrorEvent, OrderedJson(marker.error()));
}

void on_private_message(host::App& app, BrowserPanelState& state, const std::string& label, const std::string& text) {
  if (!text.starts_with(browser_transport::kPrefix)) return;
  auto marker = browser_transport::parse_marker(std::string_view(text).substr(browser_transport::kPrefix.size()));
  // An unreadable marker yields no id, so no evaluation can be answered here; the error event is
  // its only trace.
  if (!marker) {
    (void)app.emit(kErrorEvent, OrderedJson(marker.error()));
    return;
  }
  if (auto* record = std::get_if<EvalPayload>(&*marker)) {
    finish_eval(state, *record);
  } else if (auto* header = std::get_if<browser_transport::Header>(&*marker)) {
    header_arrived(app, state, label, *header);
  } else {
    chunk_arrived(app, state, label, std::get<browser_transport::Chunk>(std::move(*marker)));
  }
}

void drive(host::App& app, BrowserPanelState& state, const std::string& label, const std::string& id, Step step) {
  if (const auto* pull = std::get_if<PullChunk>(&step)) {
    // The view is looked up again for every pull, as the panel may close between two chunks; the
    // evaluation is then failed at once instead of waiting for its deadline.
    auto webview = app.webview(label);
    if (!webview) {
      deliver(state, id, support::fail(std::string(kClosedDuringTransfer)));
      return;
    }
    (void)webview->eval_private(fmt::format("window.__OV_CHUNK__({});", pull->seq));
    return;
  }
  auto marker = browser_transport::parse_marker(std::get<Complete>(step).text);
  if (!marker) {
    deliver(state, id, support::fail(marker.error()));
  } else if (const auto* record = std::get_if<EvalPayload>(&*marker)) {
    finish_eval(state, *record);
  } else {
    // Joined text must be a result record; a header or chunk in it is refused, so transfers cannot
    // nest.
    deliver(state, id, support::fail(std::string(kNotAResult)));
  }
}

void finish_eval(BrowserPanelState& state, const EvalPayload& record) {
  // Missing fields get defaults: success without a result is JSON null, failure without a message
  // is kEvalFailed.
  Outcome outcome = record.ok ? Outcome(record.result.value_or(Json(nullptr)))
                              : Outcome(support::fail(record.error.value_or(std::string(kEvalFailed))));
  deliver(state, record.id, std::move(outcome));
}

void deliver(BrowserPanelState& state, const std::string& id, Outcome outcome) {
  // The entry goes before the answer is sent: a second completion of the same
  // id finds nothing to answer.
  std::shared_ptr<ReplySlot> slot;
  state.with([&](BrowserPanelState::Record& r) {
    const auto it = r.evaluations.find(id);
    if (it == r.evaluations.end()) return;
    // Taken out of the sender first, so that erasing the entry destroys a sender holding no slot
    // and the answer can still be sent below.
    slot = std::exchange(it->second.reply.slot, nullptr);
    r.evaluations.erase(it);
  });
  if (slot) slot->send(std::move(outcome));
}

void synchronize_control(host::App& app, bool paused, std::uint64_t epoch) {
  // The ?. makes the call do nothing in a page that has no driver. Epoch 4 while paused gives
  // controlState(4, true).
  const auto script = fmt::format("window.__OV_AGENT__?.controlState({}, {})", epoch, paused);
  for (const auto& window : app.windows()) {
    for (const auto& webview : window->webviews()) {
      if (webview->label().size() >= kControlPrefix.size() && webview->label().starts_with(kControlPrefix)) {
        // Both copies of the driver: the page's and the one the core's scripts use.
        (void)webview->eval(script);
        (void)webview->eval_private(script);
      }
    }
  }
}

// ---- commands -------------------------------------------------------------------------

runtime::Task<support::Status> browser_panel_eval(host::App& app, commands::State<BrowserPanelState> state,
                                                  std::optional<std::string> id, std::string js) {
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::fail(std::string(kNotOpen));
  // Reports only whether the script was handed over; its value is not collected.
  co_return webview->eval_private(std::move(js));
}

runtime::Task<support::Result<std::string>> browser_panel_eval_result(
    host::App& app, commands::State<BrowserPanelState> state, std::optional<std::string> id, std::string expression,
    std::optional<Epoch> control_epoch, std::optional<std::string> operation_id) {
  std::optional<computer::control::Ticket> ticket;
  if (control_epoch) {
    auto granted = computer::control::Ticket::expected(app, control_epoch->value);
    if (!granted) co_return support::fail(granted.error());
    ticket = *granted;
    // A controlled evaluation needs an operation id of 1 to 200 bytes. Without a control epoch the
    // operation id is not looked at.
    if (!operation_id || operation_id->empty() || operation_id->size() > kMaxOperationId) {
      co_return support::fail(std::string(kOperationIdentity));
    }
    expression = control_wrapper(ticket->epoch(), *operation_id, expression);
  }
  auto webview = resolve(app, *state, id);
  if (!webview) co_return support::fail(std::string(kNotOpen));
  const auto eval_id = evaluation_id();
  auto slot = std::make_shared<ReplySlot>();
  state->with([&](BrowserPanelState::Record& r) {
    r.evaluations.insert_or_assign(eval_id, PendingEval{PendingEval::Sender(slot), std::nullopt});
  });
  // Erasing an id that deliver has already removed does nothing, so this can run on every way out.
  auto remove_entry = [&] { state->with([&](BrowserPanelState::Record& r) { r.evaluations.erase(eval_id); }); };
  if (ticket) {
    // Control may have changed since the ticket was granted, so it is checked once more before the
    // page gets the script.
    if (auto still = ticket->check(); !still) {
      remove_entry();
      co_return support::fail(still.error());
    }
  }
  // The wait counts from the hand-over to the page, not from when a worker
  // takes it up.
  auto clock = state->clock();
  const auto deadline = clock->now() + kResultWait;
  if (auto handed = webview->eval_private(evaluation_script(eval_id, expression)); !handed) {
    remove_entry();
    co_return support::fail(handed.error());
  }
  // The worker captures copies, the slot and clock as shared pointers, so it does not depend on
  // this coroutine's locals.
  auto waited =
      runtime::blocking([slot, clock, deadline, ticket] { return await_reply(*slot, *clock, deadline, ticket); });
  auto outcome = co_await std::move(waited);
  // After a timeout or refused ticket the entry is still filed; once removed, a late reply finds
  // nothing to answer.
  remove_entry();
  if (!outcome) co_return support::fail(outcome.error());
  // The value is returned as JSON text, so a string keeps its quotes.
  co_return outcome->dump();
}

runtime::Task<support::Result<bool>> browser_panel_agent_navigate(host::App& app,
                                                                  commands::State<BrowserPanelState> state,
                                                                  std::string url) {
  auto normalized = normalize_browser_url(url);
  if (!normalized) co_return support::fail(normalized.error());
  // Parsed before the panel is looked up, so an invalid URL is never left pending.
  auto parsed = parse_browser_url(*normalized);
  if (!parsed) co_return support::fail(parsed.error());
  auto webview = resolve(app, *state, std::nullopt);
  if (!webview) {
    // With no panel to navigate, the URL waits here for open_url, which prefers it to any other,
    // and the event asks for a panel. The false result tells the caller that nothing was
    // navigated.
    state->with([&](BrowserPanelState::Record& r) { r.pending_url = *normalized; });
    (void)events::emit(app, BrowserPanelOpenRequested{*normalized});
    co_return false;
  }
  if (auto moved = webview->navigate(*parsed); !moved) co_return support::fail(moved.error());
  const auto label = webview->label();
  // Reset only after the navigation was accepted; a refused one leaves the old mark.
  state->with([&](BrowserPanelState::Record& r) { r.loaded[label] = false; });
  co_return true;
}

support::Status browser_panel_message(host::App& app, std::string raw) {
  auto parsed = support::json::parse_strict(raw);
  if (!parsed) return support::fail(parsed.error());
  // Parsing serves only as a check: listeners receive the raw text as a JSON string, not the
  // parsed value.
  return app.emit(kMessageEvent, OrderedJson(raw));
}

}  // namespace browser_panel
