#include "src/computer/computer_preview.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "host/app.hpp"
#include "host/window.hpp"
#include "platform/facilities.hpp"
#include "src/computer/computer_activation.hpp"
#include "src/computer/computer_caller.hpp"
#include "src/computer/computer_capture.hpp"
#include "src/computer/computer_control.hpp"
#include "src/computer/computer_helper.hpp"
#include "src/computer/computer_policy.hpp"
#include "src/computer/computer_pool.hpp"
#include "src/config/identity.hpp"

namespace computer::preview {

using support::json::Json;

namespace {

[[noreturn]] void preview_refuse(const Json& j, const std::string& message) {
  throw nlohmann::detail::other_error::create(501, message, &j);
}

[[noreturn]] void preview_wrong_type(const Json& j, std::string_view expected) {
  throw nlohmann::detail::type_error::create(
      302, "invalid type: " + std::string(j.type_name()) + ", expected " + std::string(expected), &j);
}

std::string preview_text(const Json& j, std::string_view key) {
  if (!j.is_string()) preview_wrong_type(j, "a string for \"" + std::string(key) + "\"");
  return j.get<std::string>();
}

std::optional<std::string> preview_optional_text(const Json& j, std::string_view key) {
  if (j.is_null()) return std::nullopt;
  return preview_text(j, key);
}

bool preview_boolean(const Json& j, std::string_view key) {
  if (!j.is_boolean()) preview_wrong_type(j, "a boolean for \"" + std::string(key) + "\"");
  return j.get<bool>();
}

void preview_require(const Json& j, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (!j.contains(key)) preview_refuse(j, "missing field `" + std::string(key) + "`");
}

}  // namespace

// ---- records ----

void read_item(const Json& j, ComputerPreviewItem& value) {
  if (!j.is_object()) preview_wrong_type(j, "struct ComputerPreviewItem");
  ComputerPreviewItem out;
  for (const auto& [key, member] : j.items()) {
    if (key == "id")
      out.id = preview_text(member, key);
    else if (key == "bundle")
      out.bundle = preview_text(member, key);
    else if (key == "title")
      out.title = preview_text(member, key);
    else if (key == "image")
      out.image = preview_optional_text(member, key);
    else if (key == "message")
      out.message = preview_optional_text(member, key);
    else
      preview_refuse(j, "unknown field `" + key + "`, expected one of `id`, `bundle`, `title`, `image`, `message`");
  }
  preview_require(j, {"id", "bundle", "title"});
  value = std::move(out);
}

void read_payload(const Json& j, ComputerPreviewPayload& value) {
  if (!j.is_object()) preview_wrong_type(j, "struct ComputerPreviewPayload");
  ComputerPreviewPayload out;
  for (const auto& [key, member] : j.items()) {
    if (key == "owner") {
      out.owner = preview_optional_text(member, key);
    } else if (key == "visible") {
      out.visible = preview_boolean(member, key);
    } else if (key == "busy") {
      out.busy = preview_boolean(member, key);
    } else if (key == "locale") {
      out.locale = preview_text(member, key);
    } else if (key == "selected") {
      out.selected = preview_text(member, key);
    } else if (key == "windows") {
      if (!member.is_array()) preview_wrong_type(member, "a sequence for \"windows\"");
      for (const auto& item : member) {
        ComputerPreviewItem read;
        read_item(item, read);
        out.windows.push_back(std::move(read));
      }
    } else {
      preview_refuse(j, "unknown field `" + key +
                            "`, expected one of `owner`, `visible`, `busy`, `locale`, `selected`, `windows`");
    }
  }
  preview_require(j, {"visible", "busy", "selected", "windows"});
  value = std::move(out);
}

void read_event(const Json& j, ComputerPreviewEvent& value) {
  if (!j.is_object()) preview_wrong_type(j, "struct ComputerPreviewEvent");
  preview_require(j, {"id", "action"});
  ComputerPreviewEvent out;
  out.id = preview_text(j.at("id"), "id");
  out.action = preview_text(j.at("action"), "action");
  if (out.action != "select" && out.action != "close" && out.action != "open")
    preview_refuse(j, "unknown variant `" + out.action + "`, expected `select`, `close` or `open`");
  value = std::move(out);
}

// ---- the limits ----

support::Status validate(const ComputerPreviewPayload& payload) {
  if (payload.locale.size() > kMaxLocale) return support::fail(std::string(kBadLocale));
  if (payload.windows.size() > kMaxWindows) return support::fail(std::string(kTooMany));
  std::set<std::string_view> ids;
  for (const auto& item : payload.windows) {
    if (item.id.empty() || item.id.size() > kMaxId || item.title.size() > kMaxTitle)
      return support::fail(std::string(kBadIdentity));
    if (!ids.insert(item.id).second) return support::fail(std::string(kBadIdentity));
    if (item.image && (item.image->size() < kPngPrefix.size() || item.image->size() > kMaxImage ||
                       !item.image->starts_with(kPngPrefix)))
      return support::fail(std::string(kBadFrame));
    if (item.message && item.message->size() > kMaxMessage) return support::fail(std::string(kLongMessage));
  }
  return support::ok();
}

// ---- the anchor's one-slot channel ----

class AnchorSlot {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Json> value;
  // The sender is gone: sent or not, nothing more will come.
  bool closed = false;
  // The posted step began to run (a step dropped before that means the main
  // loop is gone).
  bool started = false;
};

AnchorSender::AnchorSender(std::shared_ptr<AnchorSlot> slot) : slot_(std::move(slot)) {}
AnchorSender::AnchorSender(AnchorSender&& other) noexcept = default;

AnchorSender::~AnchorSender() {
  if (!slot_) return;
  {
    std::lock_guard hold(slot_->mutex);
    slot_->closed = true;
  }
  slot_->changed.notify_all();
}

void AnchorSender::send(Json value) {
  if (!slot_) return;
  {
    std::lock_guard hold(slot_->mutex);
    if (!slot_->value) slot_->value = std::move(value);
  }
  slot_->changed.notify_all();
}

void anchor(host::App& app, AnchorSender sender) {
  Json value = nullptr;
  if (const auto window = app.window("main")) {
    if (char* text = ov_computer_preview_anchor(window.get())) {
      auto parsed = Json::parse(text, nullptr, false);
      std::free(text);
      if (!parsed.is_discarded()) value = std::move(parsed);
    }
  }
  sender.send(std::move(value));
}

namespace {

// Runs `anchor` on the main thread and waits for its value at most
// kAnchorWait on the application's clock.
support::Result<Json> main_window_anchor(host::App& app) {
  // The main thread cannot wait for a step queued behind itself.
  if (app.on_main_thread()) return support::fail(std::string(kWindowSilent));
  auto slot = std::make_shared<AnchorSlot>();
  app.post_to_main([shared = app.shared_from_this(), slot, sender = AnchorSender(slot)]() mutable {
    {
      std::lock_guard hold(slot->mutex);
      slot->started = true;
    }
    anchor(*shared, std::move(sender));
  });
  const auto clock = platform::clock_of(app);
  std::unique_lock hold(slot->mutex, std::defer_lock);
  const bool answered = runtime::wait_on(*clock, clock->now() + kAnchorWait, [&](std::chrono::nanoseconds left) {
    hold.lock();
    const bool done = slot->changed.wait_for(hold, left, [&] { return slot->value || slot->closed; });
    hold.unlock();
    return done;
  });
  std::lock_guard read(slot->mutex);
  if (slot->value) return std::move(*slot->value);
  if (answered && !slot->started) return support::fail(std::string(kNoWindow));
  return support::fail(std::string(kWindowSilent));
}

support::Result<std::vector<ComputerPreviewEvent>> read_events(const Json& answer) {
  if (!answer.is_array()) return support::fail(std::string(kBadActions));
  std::vector<ComputerPreviewEvent> events;
  events.reserve(answer.size());
  for (const auto& element : answer) {
    auto event = support::json::decode<ComputerPreviewEvent>(element);
    if (!event) return support::fail(std::string(kBadActions));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

support::Result<std::vector<ComputerPreviewEvent>> bridge(host::App& app, const ComputerPreviewPayload& payload,
                                                          std::uint64_t revision) {
  Json request;
  try {
    request = Json(payload);
  } catch (...) {
    return support::fail(std::string(kBadState));
  }
  // Texts that cannot be written out (invalid UTF-8) make no request.
  if (!support::json::dump(request)) return support::fail(std::string(kBadState));
  request["revision"] = revision;
  request["anchor"] = TRY(main_window_anchor(app));
  const auto answer = TRY(computer_helper::request("preview.request", std::move(request), control::EPOCH.load()));
  return read_events(answer);
}

support::Status hide(host::App& app, const std::optional<std::string>& owner, std::uint64_t revision) {
  ComputerPreviewPayload empty;
  empty.owner = owner;
  TRY(bridge(app, empty, revision));
  return support::ok();
}

// ---- the command ----

namespace {

// The work inside the scope: the data folder, each card's application for
// Appshots (hiding the previews before a refusal is answered), then the bridge.
support::Result<std::vector<ComputerPreviewEvent>> preview_checked(host::App& app,
                                                                   const ComputerPreviewPayload& payload,
                                                                   std::uint64_t revision) {
  const auto root = storage_root(app);
  if (!root) {
    (void)hide(app, payload.owner, revision);
    return support::fail(root.error());
  }
  const auto file = *root / kPreferencesFile;
  for (const auto& item : payload.windows) {
    if (auto refused = access(file, identity::app_identifier, item.bundle, AccessFeature::Appshots); !refused) {
      (void)hide(app, payload.owner, revision);
      return support::fail(refused.error());
    }
  }
  return bridge(app, payload, revision);
}

}  // namespace

runtime::Task<support::Result<std::vector<ComputerPreviewEvent>>> computer_preview(
    host::App& app, std::shared_ptr<host::Webview> webview, ComputerPreviewPayload payload) {
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  if (auto invalid = validate(payload); !invalid) co_return support::fail(invalid.error());
  const std::uint64_t version = capture::SCOPE_VERSION.load();
  auto job = computer_pool::answer(
      [shared = app.shared_from_this(), payload = std::move(payload),
       version]() -> support::Result<std::vector<ComputerPreviewEvent>> {
        std::vector<ComputerPreviewEvent> events;
        const auto done = capture::preview_in_scope(payload.owner, version, payload.visible,
                                                    [&]() -> support::Result<nlohmann::json> {
                                                      events = TRY(preview_checked(*shared, payload, version));
                                                      return nlohmann::json::array();
                                                    });
        if (!done) return support::fail(done.error());
        return events;
      },
      kNoAnswer);
  co_return co_await std::move(job);
}

}  // namespace computer::preview
