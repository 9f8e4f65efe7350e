#include "src/service/cli_relay.hpp"

#include "host/app.hpp"
#include "src/commands/events.hpp"
#include "support/log.hpp"

namespace cli::sqlite_migration {

void logs_middleware(EventStream& events, std::weak_ptr<host::App> app) {
  auto finished = std::make_shared<bool>(false);
  events.set_filter([finished, app = std::move(app)](CommandEvent event) -> std::optional<CommandEvent> {
    if (*finished) return event;
    const std::string* line = nullptr;
    if (const auto* out = std::get_if<StdoutLine>(&event)) line = &out->line;
    if (const auto* err = std::get_if<StderrLine>(&event)) line = &err->line;
    if (!line || !line->starts_with(kPrefix)) return event;
    const auto parsed = parse(std::string_view(*line).substr(kPrefix.size()));
    std::optional<SqliteMigrationProgress> progress;
    if (const auto* percent = std::get_if<Percent>(&parsed)) {
      progress = SqliteMigrationProgress{SqliteMigrationProgress::InProgress{percent->value}};
    } else if (std::holds_alternative<Finished>(parsed)) {
      *finished = true;
      progress = SqliteMigrationProgress{SqliteMigrationProgress::Done{}};
    }
    if (progress) {
      if (auto a = app.lock()) (void)events::emit(*a, *progress);  // a failed emit is ignored
    }
    return std::nullopt;
  });
}

}  // namespace cli::sqlite_migration

namespace cli {

namespace {
namespace log = support::log;

// Every relay event lies inside the span "sidecar".
void relay_log(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::Span span{std::string(kSidecarSpan)};
  log::emit(level, kRelayTarget, message, fields);
}
}  // namespace

// g++ 12 reports the error text of a settled port as maybe uninitialised when
// it inlines the expected's construction into the coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
runtime::Task<void> relay(EventStream events, runtime::OneshotSender<server_ready::PortResult> ready,
                          runtime::OneshotSender<TerminatedPayload> terminated) {
  bool ready_open = true;
  bool terminated_open = true;
  auto settle = [&](server_ready::PortResult value) {
    if (!ready_open) return;
    ready_open = false;
    (void)ready.send(std::move(value));
  };
  for (;;) {
    auto next = events.next();
    auto event = co_await std::move(next);
    if (!event) break;
    if (auto* out = std::get_if<StdoutLine>(&*event)) {
      const auto parsed = server_ready::parse(out->line);
      if (const auto* port = std::get_if<server_ready::Port>(&parsed)) {
        relay_log(log::Level::info, "Sidecar published its bound port", {{"port", port->value}});
        settle(port->value);
      } else if (const auto* invalid = std::get_if<server_ready::Invalid>(&parsed)) {
        relay_log(log::Level::error, "Sidecar startup marker was invalid", {{"error", invalid->text}});
        settle(support::fail(invalid->text));
      } else {
        relay_log(log::Level::info, out->line);
      }
    } else if (auto* err = std::get_if<StderrLine>(&*event)) {
      relay_log(log::Level::info, err->line);
    } else if (auto* failure = std::get_if<ReadError>(&*event)) {
      relay_log(log::Level::error, failure->text);
      settle(support::fail(std::string(kUnreadableOutput)));
    } else if (auto* end = std::get_if<TerminatedPayload>(&*event)) {
      const auto described = describe(*end);
      relay_log(log::Level::info, "Sidecar terminated",
                {{"code", end->code ? std::to_string(*end->code) : std::string("None")},
                 {"signal", end->signal ? std::to_string(*end->signal) : std::string("None")}});
      settle(support::fail(std::string(server_ready::kTerminatedBeforePort) + " (" + described + ")"));
      if (terminated_open) {
        terminated_open = false;
        (void)terminated.send(*end);
      }
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace cli
