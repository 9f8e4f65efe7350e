/*
 * Turns the cards a page wants shown into one request to the helper and brings back what the user
 * did with them. A call runs from `computer_preview` through `validate` and the scope check to
 * `preview_checked`, then `bridge`, which awaits the main window's anchor before asking the helper
 * and decoding its answer. One scope revision, read at the start, travels the whole way, also into
 * the `hide` that precedes a refusal. Failures are passed along as Result values, mostly with the
 * fixed texts of the header. The tasks must run off the main thread, because the anchor is
 * produced there by a posted step.
 */
#include "src/computer/capture/computer_preview.hpp"

#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <boost/system/system_error.hpp>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/computer/capture/computer_capture.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"
#include "support/helper_protocol.hpp"

namespace computer::preview {

using support::json::Json;

namespace {

using support::json::Fault;
using support::json::fault_text;
using support::json::Refusal;

}  // namespace

// ---- records ----

std::string record_words(const Refusal& r) {
  using Shape = support::json::Expected::Shape;
  // Each refusal becomes one sentence tagged with a fault class: key problems are other_error,
  // wrong types are type_error. The default branch takes the remaining kinds as a mistyped member,
  // and any shape other than boolean or list is worded as a string.
  switch (r.kind) {
    case Refusal::Kind::unknown_key:
      return fault_text(Fault::other_error,
                        "unknown field `" + r.key + "`, expected one of " + support::json::quoted_keys(r.keys));
    case Refusal::Kind::missing_key:
      return fault_text(Fault::other_error, "missing field `" + r.key + "`");
    case Refusal::Kind::not_record:
    case Refusal::Kind::bad_length:
      return fault_text(Fault::type_error, "invalid type: " + std::string(r.value.type_name()) + ", expected struct " +
                                               std::string(r.record));
    default: {
      const auto noun = r.expected.shape == Shape::boolean ? "a boolean"
                        : r.expected.shape == Shape::list  ? "a sequence"
                                                           : "a string";
      return fault_text(Fault::type_error, "invalid type: " + std::string(r.value.type_name()) + ", expected " + noun +
                                               " for \"" + r.key + "\"");
    }
  }
}

}  // namespace computer::preview

support::Status support::json::Reader<computer::preview::ComputerPreviewEvent>::read(
    const Json& j, computer::preview::ComputerPreviewEvent& value) {
  // Filled aside and moved out only after the action is accepted, so a failed read leaves the
  // caller's `value` untouched.
  computer::preview::ComputerPreviewEvent out;
  TRY_STATUS(read_members(j, out));
  if (out.action != "select" && out.action != "close" && out.action != "open")
    return fail(
        fault_text(Fault::other_error, "unknown variant `" + out.action + "`, expected `select`, `close` or `open`"));
  value = std::move(out);
  return ok();
}

namespace computer::preview {

// ---- the limits ----

support::Status validate(const ComputerPreviewPayload& payload) {
  // Sizes are bytes, not characters, and the limits are inclusive: a locale of 32 bytes passes and
  // one of 33 is refused. An empty locale passes too.
  if (payload.locale.size() > kMaxLocale) return support::fail(std::string(kBadLocale));
  if (payload.windows.size() > kMaxWindows) return support::fail(std::string(kTooMany));
  // The set holds views into the payload's own ids, which is sound because the payload is const
  // here and outlives the set.
  std::set<std::string_view> ids;
  for (const auto& item : payload.windows) {
    if (item.id.empty() || item.id.size() > kMaxId || item.title.size() > kMaxTitle)
      return support::fail(std::string(kBadIdentity));
    // insert reports false for an id already seen, so two cards with the same id refuse the whole
    // payload.
    if (!ids.insert(item.id).second) return support::fail(std::string(kBadIdentity));
    // Only the prefix and the length are examined; the base64 text is not decoded. The prefix is
    // 22 bytes, so a text of exactly those 22 bytes passes, while one of 5,400,001 bytes is
    // refused.
    if (item.image && (item.image->size() < kPngPrefix.size() || item.image->size() > kMaxImage ||
                       !item.image->starts_with(kPngPrefix)))
      return support::fail(std::string(kBadFrame));
    if (item.message && item.message->size() > kMaxMessage) return support::fail(std::string(kLongMessage));
  }
  return support::ok();
}

// ---- the anchor's one-shot ----

AnchorSender::AnchorSender(runtime::OneshotSender<Json> sender) : sender_(std::move(sender)) {}

void AnchorSender::send(Json value) { (void)sender_.send(std::move(value)); }

void anchor(host::App& app, AnchorSender sender) {
  // Stays null when there is no window or its number is 0, and null is still sent: the waiter then
  // gets an answer at once instead of running into its timeout.
  Json value = nullptr;
  // The window system's number for the main window; none until it has one.
  if (const auto window = app.window("main"))
    if (const auto number = window->number(); number != 0) value = Json{{"main", number}};
  sender.send(std::move(value));
}

namespace {

// Runs `anchor` on the main thread and awaits its value at most kAnchorWait on
// the application's clock.
runtime::Task<support::Result<Json>> main_window_anchor(std::shared_ptr<host::App> app) {
  auto [sender, receiver] = runtime::oneshot<Json>();
  // Set once the posted step runs: a step dropped before that means the main
  // loop is gone.
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The step owns the sender, so dropping the step unrun destroys the sender and wakes the
  // receiver without a value. The flag is shared because either side may outlive the other.
  app->post_to_main([app, started, sender = AnchorSender(std::move(sender))]() mutable {
    started->store(true);
    anchor(*app, std::move(sender));
  });
  auto heard = receiver.recv();
  auto timed = runtime::with_timeout(platform::clock_of(*app), kAnchorWait, std::move(heard));
  auto answer = co_await std::move(timed);
  // The outer result is empty on timeout, the inner one when the sender went away unsent. A value,
  // even null, is success; a sender lost before the step began means kNoWindow; a timeout, or a
  // sender lost after the step began, means kWindowSilent.
  if (answer && *answer) co_return std::move(**answer);
  if (answer && !started->load()) co_return support::fail(std::string(kNoWindow));
  co_return support::fail(std::string(kWindowSilent));
}

support::Result<std::vector<ComputerPreviewEvent>> read_events(const Json& answer) {
  if (!answer.is_array()) return support::fail(std::string(kBadActions));
  std::vector<ComputerPreviewEvent> events;
  events.reserve(answer.size());
  // All or nothing: one undecodable element discards the events already read, and its own error
  // text is replaced by kBadActions.
  for (const auto& element : answer) {
    auto event = support::json::decode<ComputerPreviewEvent>(element);
    if (!event) return support::fail(std::string(kBadActions));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

namespace {

runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> bridge_from(std::shared_ptr<host::App> app,
                                                                              ComputerPreviewPayload payload,
                                                                              std::uint64_t revision, bool on_main) {
  // The main thread cannot wait for a step queued behind itself.
  if (on_main) co_return support::fail(std::string(kWindowSilent));
  namespace wire = support::helper_protocol;
  wire::PreviewRequest record{.owner = std::move(payload.owner),
                              .visible = payload.visible,
                              .busy = payload.busy,
                              .locale = std::move(payload.locale),
                              .selected = std::move(payload.selected),
                              .windows = {},
                              .revision = revision,
                              .anchor = std::nullopt};
  // The strings are moved, not copied, since an image can run to megabytes; `payload` must not be
  // read after this loop.
  record.windows.reserve(payload.windows.size());
  for (auto& item : payload.windows)
    record.windows.push_back({std::move(item.id), std::move(item.bundle), std::move(item.title),
                              std::move(item.image), std::move(item.message)});
  // The request is written once, then given the anchor when it is known.
  Json request;
  // Building the JSON may throw, and the exception is turned into an error value here.
  try {
    request = wire::payload_of(record);
  } catch (...) {
    co_return support::fail(std::string(kBadState));
  }
  // Texts that cannot be written out (invalid UTF-8) make no request.
  if (!support::json::dump(request)) co_return support::fail(std::string(kBadState));
  auto anchoring = main_window_anchor(app);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return support::fail(anchored.error());
  // Overwrites the anchor left unset in the record; it is null when the main window has no number.
  request["anchor"] = std::move(*anchored);
  // The control epoch is loaded only now, after the wait for the anchor, whereas `revision` dates
  // from before the scope check.
  auto asking = computer_helper::request(std::string(support::helper_protocol::kPreviewRequest.name),
                                         std::move(request), control::EPOCH.load());
  const auto answer = co_await std::move(asking);
  if (!answer) co_return support::fail(answer.error());
  co_return read_events(*answer);
}

}  // namespace

runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> bridge(host::App& app, ComputerPreviewPayload payload,
                                                                         std::uint64_t revision) {
  // A plain function, not a coroutine: the thread is tested at the moment of the call, and the
  // shared pointer keeps the application alive while the task is suspended.
  return bridge_from(app.shared_from_this(), std::move(payload), revision, app.on_main_thread());
}

runtime::Task<support::Status> hide(host::App& app, std::optional<std::string> owner, std::uint64_t revision) {
  // The defaults already mean hidden with no windows, so only the owner is filled in.
  ComputerPreviewPayload empty;
  empty.owner = std::move(owner);
  auto hiding = bridge(app, std::move(empty), revision);
  if (auto hidden = co_await std::move(hiding); !hidden) co_return support::fail(hidden.error());
  co_return support::ok();
}

// ---- the command ----

namespace {

// The work inside the scope: the data folder, each card's application for
// Appshots (hiding the previews before a refusal is answered), then the bridge.
runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> preview_checked(std::shared_ptr<host::App> app,
                                                                                  ComputerPreviewPayload payload,
                                                                                  std::uint64_t revision) {
  // Kept aside so that the loop can stop at the first refused card and the hiding can be awaited
  // afterwards. With no windows the loop checks nothing, but a missing storage root still refuses.
  std::optional<std::string> refusal;
  const auto root = storage_root(*app);
  if (!root) {
    refusal = root.error();
  } else {
    const auto file = *root / kPreferencesFile;
    for (const auto& item : payload.windows) {
      if (auto refused = access(file, identity::app_identifier, item.bundle, AccessFeature::Appshots); !refused) {
        refusal = refused.error();
        break;
      }
    }
  }
  if (refusal) {
    // The outcome of hiding is ignored, so the caller receives the original refusal even when the
    // helper could not be reached.
    auto hiding = hide(*app, payload.owner, revision);
    (void)co_await std::move(hiding);
    co_return support::fail(std::move(*refusal));
  }
  auto bridging = bridge(*app, std::move(payload), revision);
  co_return co_await std::move(bridging);
}

std::mutex scope_read_lock;
std::function<void()> scope_read_hook;

void scope_read() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and run after it is released, so a hook may itself call
    // `on_scope_read` without deadlocking.
    std::lock_guard hold(scope_read_lock);
    hook = scope_read_hook;
  }
  if (hook) hook();
}

}  // namespace

namespace testing {
void on_scope_read(std::function<void()> hook) {
  std::lock_guard hold(scope_read_lock);
  scope_read_hook = std::move(hook);
}
}  // namespace testing

runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> computer_preview(host::App& app,
                                                                                   std::shared_ptr<host::Webview>,
                                                                                   ComputerPreviewPayload payload) {
  if (auto invalid = validate(payload); !invalid) co_return support::fail(invalid.error());
  // Read once, before the scope check, so the check and the helper's request carry the same
  // revision.
  const std::uint64_t version = capture::SCOPE_VERSION.load();
  scope_read();
  std::optional<support::Result<std::vector<ComputerPreviewEvent>>> out;
  try {
    // Out of scope the answer is the empty list, and nothing is sent.
    bool in_scope = false;
    // The callback only records that the scope admitted the call; its empty array is ignored. The
    // flag is what tells an out-of-scope success from an admitted one.
    const auto checked =
        capture::preview_in_scope(payload.owner, version, payload.visible, [&]() -> support::Result<nlohmann::json> {
          in_scope = true;
          return nlohmann::json::array();
        });
    if (!checked) co_return support::fail(checked.error());
    if (!in_scope) co_return std::vector<ComputerPreviewEvent>{};
    auto work = preview_checked(app.shared_from_this(), std::move(payload), version);
    // Refusals arrive here as values inside `out`. Only an exception leaves it empty, and that is
    // answered with kNoAnswer below, except for the system_error that is rethrown.
    out.emplace(co_await std::move(work));
  } catch (const boost::system::system_error&) {
    throw;  // the command's task was cancelled
  } catch (...) {
  }
  if (!out) co_return support::fail(std::string(kNoAnswer));
  co_return std::move(*out);
}

}  // namespace computer::preview
