#include "src/config/framework.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <set>

#include "src/config/material_windows.hpp"
#include "src/config/updater.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

extern char** environ;

namespace framework {

namespace {

using Json = support::json::Json;
constexpr std::string_view log_target = "ridavavoviz_lib::framework";
constexpr std::size_t max_store_bytes = 4 * 1024 * 1024;
constexpr std::size_t max_page_response = 64 * 1024 * 1024;
constexpr std::size_t max_update_archive = 512 * 1024 * 1024;

struct StoreFile {
  std::filesystem::path path;
  Json data = Json::object();
  support::files::OrderedSaves saves;  // written without the framework's lock
};

struct PendingRequest {
  support::http::Request request;
  std::vector<std::uint64_t> scope_ids;
};

// The framework's per-application state, kept as a managed state of the App.
struct State {
  std::shared_ptr<const context::ApplicationContext> ctx;
  Services services;
  std::set<std::string, std::less<>> operations;
  std::mutex mutex;
  std::uint64_t next_rid = 1;
  std::map<std::string, std::uint64_t> store_by_path;
  std::map<std::uint64_t, std::shared_ptr<StoreFile>> stores;
  std::map<std::uint64_t, PendingRequest> requests;
  std::map<std::uint64_t, std::string> bodies;
  std::optional<std::vector<std::string>> current_links;
  std::optional<updater::Release> offered;
  std::optional<std::string> downloaded;
  std::uint64_t next_listener = 1;

  std::uint64_t rid() { return next_rid++; }
};

support::Status system_open(const std::string& url) {
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return support::fail("could not run xdg-open: " + support::files::os_error(rc));
  runtime::spawn(
      [pid]() -> runtime::Task<void> {
        co_await runtime::blocking([pid] {
          int status = 0;
          while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        });
      },
      "opener reaper");
  return support::ok();
}

support::Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string())
    return support::fail(std::string("missing text argument ") + key);
  return args.at(key).get<std::string>();
}

support::Result<std::uint64_t> rid_arg(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args.at("rid").is_number_unsigned())
    return support::fail("missing resource id");
  return args.at("rid").get<std::uint64_t>();
}

// A store path is a relative file name inside the application data folder.
support::Result<std::filesystem::path> store_path(const host::App& app, const std::string& name) {
  const std::filesystem::path rel(name);
  if (name.empty() || rel.is_absolute())
    return support::fail("a store path must be relative to the application data folder");
  for (const auto& part : rel)
    if (part == ".." || part == ".") return support::fail("a store path must not leave the application data folder");
  return app.dirs().app_data / rel;
}

// Text with no CR, LF or NUL, which is all a request head line may not hold.
bool plain_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Json header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json out = Json::array();
  for (const auto& [k, v] : headers) out.push_back(Json::array({k, v}));
  return out;
}

class Operations {
 public:
  Operations(std::shared_ptr<State> state, std::weak_ptr<host::App> app)
      : state_(std::move(state)), app_(std::move(app)) {}

  // Answers one admitted call; synchronous operations answer at once, the others from a task.
  void run(host::Invocation& inv, const std::vector<std::uint64_t>& scope_ids) {
    const Json args = std::holds_alternative<Json>(inv.payload) ? std::get<Json>(inv.payload) : Json::object();
    const std::string& op = inv.command;
    auto app = app_.lock();
    if (!app) return inv.reply.reject(Json("the application has ended"));
    auto answer = [&](support::Result<Json> r) {
      if (r)
        inv.reply.resolve(std::move(*r));
      else
        inv.reply.reject(Json(r.error()));
    };
    const auto& ctx = *state_->ctx;

    if (op == "app.identifier") return answer(Json(ctx.config.identifier));
    if (op == "os.os_type") return answer(Json("linux"));
    if (op == "path.resolve_directory") return answer(resolve_directory(*app, args));
    if (op == "deep-link.get_current") {
      std::lock_guard lock(state_->mutex);
      return answer(state_->current_links ? Json(*state_->current_links) : Json(nullptr));
    }
    if (op.starts_with("event.")) return answer(event(*app, *inv.webview, op, args));
    if (op == "process.restart") {
      app->request_restart();
      return answer(Json(nullptr));
    }
    if (op.starts_with("window.")) return answer(window(*app, *inv.webview, op, args));
    if (op == "webview.create_webview_window") return answer(create_window(*app, args));
    if (op == "webview.set_webview_zoom") return answer(Json(nullptr));
    if (op.starts_with("store.")) return answer(store(*app, op, args));
    if (op == "opener.open_url") return answer(open_url(args, scope_ids));
    if (op == "http.fetch") return answer(fetch(args, scope_ids));
    if (op == "http.fetch_cancel" || op == "http.fetch_cancel_body") {
      auto rid = rid_arg(args);
      if (!rid) return answer(support::fail(rid.error()));
      std::lock_guard lock(state_->mutex);
      state_->requests.erase(*rid);
      state_->bodies.erase(*rid);
      return answer(Json(nullptr));
    }
    if (op == "http.fetch_send") return fetch_send(std::move(inv.reply), args);
    if (op == "http.fetch_read_body") {
      auto rid = rid_arg(args);
      if (!rid) return answer(support::fail(rid.error()));
      std::lock_guard lock(state_->mutex);
      const auto it = state_->bodies.find(*rid);
      if (it == state_->bodies.end()) return answer(support::fail("unknown response body"));
      Json out = Json::object({{"data", support::crypto::base64_encode(it->second)}});
      state_->bodies.erase(it);
      return answer(out);
    }
    if (op.starts_with("updater.")) return update(std::move(inv.reply), *app, op);
    if (op == "notification.is_permission_granted") return answer(Json(false));
    if (op == "notification.request_permission") return answer(Json("denied"));
    answer(support::fail(not_available(op)));
  }

 private:
  support::Result<Json> resolve_directory(const host::App& app, const Json& args) {
    const auto& d = app.dirs();
    const auto which = TRY(text_arg(args, "directory"));
    const std::map<std::string, std::filesystem::path> known = {
        {"AppData", d.app_data}, {"AppConfig", d.app_data}, {"AppLocalData", d.app_data}, {"AppCache", d.app_cache},
        {"AppLog", d.app_log},   {"Home", d.home},          {"Desktop", d.desktop}};
    const auto it = known.find(which);
    if (it == known.end()) return support::fail("unknown base directory " + which);
    return Json(it->second.string());
  }

  support::Result<Json> event(host::App& app, const host::Webview& caller, const std::string& op, const Json& args) {
    if (op == "event.listen") {
      TRY(text_arg(args, "event"));
      std::lock_guard lock(state_->mutex);
      return Json(state_->next_listener++);
    }
    if (op == "event.unlisten") return Json(nullptr);
    const auto name = TRY(text_arg(args, "event"));
    const Json payload = args.value("payload", Json(nullptr));
    if (op == host::App::page_event_operation) {
      app.emit_from_page(caller, name, support::json::OrderedJson(payload));
      return Json(nullptr);
    }
    const auto target = TRY(text_arg(args, "target"));
    TRY_STATUS(app.emit_to(target, name, support::json::OrderedJson(payload)));
    return Json(nullptr);
  }

  support::Result<Json> window(host::App& app, const host::Webview& caller, const std::string& op, const Json& args) {
    if (op == "window.get_all_windows") {
      Json labels = Json::array();
      for (const auto& w : app.windows()) labels.push_back(w->label());
      return labels;
    }
    std::shared_ptr<host::Window> w;
    if (args.is_object() && args.contains("label") && args.at("label").is_string())
      w = app.window(args.at("label").get<std::string>());
    else
      w = caller.window();
    if (!w) return support::fail("window not found");
    if (op == "window.close") return (w->close(), Json(nullptr));
    if (op == "window.hide" || op == "window.minimize") return (w->hide(), Json(nullptr));
    if (op == "window.show" || op == "window.unminimize") return (w->show(), Json(nullptr));
    if (op == "window.set_focus") return (w->set_focus(), Json(nullptr));
    if (op == "window.is_focused") return Json(w->is_focused());
    if (op == "window.is_fullscreen" || op == "window.is_maximized") return Json(false);
    if (op == "window.set_size") {
      auto g = w->geometry();
      g.width = args.value("width", g.width);
      g.height = args.value("height", g.height);
      w->set_geometry(g);
      return Json(nullptr);
    }
    // Window-manager hints that the headless windows do not keep.
    return Json(nullptr);
  }

  support::Result<Json> create_window(host::App& app, const Json& args) {
    const auto label = TRY(text_arg(args, "label"));
    if (auto existing = app.window(label)) {
      existing->show();
      existing->set_focus();
      return Json(nullptr);
    }
    host::WindowOptions options;
    options.label = label;
    options.url = args.value("url", std::string("index.html"));
    if (options.url.find("://") == std::string::npos)
      options.url =
          context::asset_origin() + "/" + (options.url.starts_with("/") ? options.url.substr(1) : options.url);
    options.title = args.value("title", std::string());
    options.rgba_visual = material_windows::serves(label);
    TRY(app.create_window(std::move(options)));
    return Json(nullptr);
  }

  support::Result<Json> store(const host::App& app, const std::string& op, const Json& args) {
    if (op == "store.save") return save_store(args);
    std::lock_guard lock(state_->mutex);
    if (op == "store.load" || op == "store.get_store") {
      const auto name = TRY(text_arg(args, "path"));
      const auto path = TRY(store_path(app, name));
      if (const auto it = state_->store_by_path.find(path.string()); it != state_->store_by_path.end())
        return Json(it->second);
      if (op == "store.get_store") return Json(nullptr);
      auto file = std::make_shared<StoreFile>();
      file->path = path;
      if (std::filesystem::exists(path)) {
        const auto text = TRY(support::files::read_private(path, max_store_bytes));
        auto data = support::json::parse_strict(text);
        if (!data || !data->is_object()) return support::fail("the store file " + name + " is not a JSON object");
        file->data = std::move(*data);
      }
      const auto rid = state_->rid();
      state_->stores.emplace(rid, file);
      state_->store_by_path.emplace(path.string(), rid);
      return Json(rid);
    }
    const auto rid = TRY(rid_arg(args));
    const auto it = state_->stores.find(rid);
    if (it == state_->stores.end()) return support::fail("unknown store");
    auto& data = it->second->data;
    if (op == "store.get") {
      const auto key = TRY(text_arg(args, "key"));
      const auto found = data.find(key);
      return found == data.end() ? Json::array({nullptr, false}) : Json::array({*found, true});
    }
    if (op == "store.set") {
      const auto key = TRY(text_arg(args, "key"));
      data[key] = args.value("value", Json(nullptr));
      return Json(nullptr);
    }
    if (op == "store.delete") return Json(data.erase(TRY(text_arg(args, "key"))) > 0);
    if (op == "store.clear") return (data = Json::object(), Json(nullptr));
    if (op == "store.keys") {
      Json keys = Json::array();
      for (const auto& [k, v] : data.items()) keys.push_back(k);
      return keys;
    }
    if (op == "store.length") return Json(data.size());
    return support::fail(not_available(op));
  }

  // The store's bytes are taken under the framework's lock and written after
  // it is released, in the order the saves took them.
  support::Result<Json> save_store(const Json& args) {
    std::shared_ptr<StoreFile> file;
    std::optional<support::Result<std::string>> bytes;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(state_->mutex);
      const auto rid = TRY(rid_arg(args));
      const auto it = state_->stores.find(rid);
      if (it == state_->stores.end()) return support::fail("unknown store");
      file = it->second;
      bytes.emplace(support::json::dump(file->data));
      ticket = file->saves.ticket();
    }
    TRY_STATUS(support::files::create_private_dir(file->path.parent_path()));
    TRY_STATUS(file->saves.write(ticket, file->path, TRY(std::move(*bytes))));
    return Json(nullptr);
  }

  support::Result<Json> open_url(const Json& args, const std::vector<std::uint64_t>& scope_ids) {
    const auto url = TRY(text_arg(args, "url"));
    std::optional<std::string> with;
    if (args.contains("with") && args.at("with").is_string()) with = args.at("with").get<std::string>();
    const auto matchers = TRY(state_->ctx->authority->scope_cache().opener(scope_ids));
    TRY_STATUS(scopes::check_open(matchers, url, with));
    const auto& open = state_->services.open_url ? state_->services.open_url : system_open;
    TRY_STATUS(open(url));
    return Json(nullptr);
  }

  support::Result<Json> fetch(const Json& args, const std::vector<std::uint64_t>& scope_ids) {
    if (!args.is_object() || !args.contains("clientConfig") || !args.at("clientConfig").is_object())
      return support::fail("missing clientConfig");
    const auto& config = args.at("clientConfig");
    const auto url = TRY(text_arg(config, "url"));
    const auto matchers = TRY(state_->ctx->authority->scope_cache().http(scope_ids));
    const auto kind = TRY(scopes::check_request(matchers, url));
    PendingRequest pending;
    pending.scope_ids = scope_ids;
    pending.request.method = config.value("method", std::string("GET"));
    // A line break or NUL would let the page write lines of its own into the request head.
    if (!plain_line(pending.request.method)) return support::fail("invalid method");
    pending.request.url = url;
    pending.request.allow_plain_http = true;  // the scope decided which http addresses are reachable
    pending.request.max_body = max_page_response;
    if (config.contains("headers") && config.at("headers").is_array()) {
      for (const auto& h : config.at("headers")) {
        if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
          return support::fail("invalid header");
        auto name = h[0].get<std::string>();
        auto value = h[1].get<std::string>();
        if (!plain_line(name) || !plain_line(value)) return support::fail("invalid header");
        pending.request.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    if (config.contains("data") && config.at("data").is_string())
      pending.request.body = config.at("data").get<std::string>();
    if (kind == scopes::RequestKind::data) pending.request.method = "DATA";
    std::lock_guard lock(state_->mutex);
    const auto rid = state_->rid();
    state_->requests.emplace(rid, std::move(pending));
    return Json(rid);
  }

  void fetch_send(host::Reply reply, const Json& args) {
    auto rid = rid_arg(args);
    if (!rid) return reply.reject(Json(rid.error()));
    PendingRequest pending;
    {
      std::lock_guard lock(state_->mutex);
      const auto it = state_->requests.find(*rid);
      if (it == state_->requests.end()) return reply.reject(Json("unknown request"));
      pending = std::move(it->second);
      state_->requests.erase(it);
    }
    if (pending.request.method == "DATA") return answer_data_url(std::move(reply), pending.request.url);
    auto client = state_->services.http;
    if (!client) return reply.reject(Json(not_available("http.fetch_send")));
    runtime::spawn(
        [state = state_, client, request = std::move(pending.request),
         reply = std::move(reply)]() mutable -> runtime::Task<void> {
          const auto url = request.url;
          auto answer = co_await client->fetch(std::move(request));
          if (!answer) {
            reply.reject(Json(answer.error().message));
            co_return;
          }
          std::uint64_t body_rid = 0;
          {
            std::lock_guard lock(state->mutex);
            body_rid = state->rid();
            state->bodies.emplace(body_rid, std::move(answer->body));
          }
          reply.resolve(Json{{"status", answer->head.status},
                             {"url", url},
                             {"headers", header_list(answer->head.headers)},
                             {"rid", body_rid}});
        },
        "page http request");
  }

  void answer_data_url(host::Reply reply, const std::string& url) {
    const auto comma = url.find(',');
    if (comma == std::string::npos) return reply.reject(Json("invalid data URL"));
    const auto meta = url.substr(5, comma - 5);
    std::string body = url.substr(comma + 1);
    if (meta.ends_with(";base64")) {
      auto decoded = support::crypto::base64_decode(body);
      if (!decoded) return reply.reject(Json("invalid data URL"));
      body = std::move(*decoded);
    }
    std::uint64_t body_rid = 0;
    {
      std::lock_guard lock(state_->mutex);
      body_rid = state_->rid();
      state_->bodies.emplace(body_rid, std::move(body));
    }
    const auto type = meta.substr(0, meta.find(';'));
    reply.resolve(Json{{"status", 200},
                       {"url", url},
                       {"headers", Json::array({Json::array({"content-type", type.empty() ? "text/plain" : type})})},
                       {"rid", body_rid}});
  }

  void update(host::Reply reply, host::App& app, const std::string& op) {
    auto client = state_->services.http;
    if (!client) return reply.reject(Json(not_available(op)));
    const auto entry = state_->ctx->config.plugins.find("updater");
    if (entry == state_->ctx->config.plugins.end()) return reply.reject(Json("the updater is not configured"));
    auto settings = updater::settings_from(entry->second);
    if (!settings) return reply.reject(Json(settings.error()));
    const auto version =
        state_->services.running_version.empty() ? state_->ctx->config.version : state_->services.running_version;
    const auto staging = app.dirs().app_cache / "updates";
    runtime::spawn(
        [state = state_, client, settings = std::move(*settings), version, op, staging,
         reply = std::move(reply)]() mutable -> runtime::Task<void> {
          if (op == "updater.check") {
            auto found = co_await updater::check(*client, settings, updater::running_environment(version));
            if (!found) {
              reply.reject(Json(found.error()));
              co_return;
            }
            std::lock_guard lock(state->mutex);
            state->offered = *found;
            state->downloaded.reset();
            reply.resolve(*found ? Json{{"available", true}, {"release", Json(**found)}} : Json{{"available", false}});
            co_return;
          }
          std::optional<updater::Release> offered;
          {
            std::lock_guard lock(state->mutex);
            offered = state->offered;
          }
          if (!offered) {
            reply.reject(Json("no update has been found by a check"));
            co_return;
          }
          if (op == "updater.download" || op == "updater.download_and_install") {
            auto bytes = co_await updater::download(*client, *offered, settings, max_update_archive);
            if (!bytes) {
              reply.reject(Json(bytes.error()));
              co_return;
            }
            std::lock_guard lock(state->mutex);
            state->downloaded = std::move(*bytes);
          }
          if (op == "updater.install" || op == "updater.download_and_install") {
            std::optional<std::string> archive;
            {
              std::lock_guard lock(state->mutex);
              archive = state->downloaded;
            }
            if (!archive) {
              reply.reject(Json("no verified update has been downloaded"));
              co_return;
            }
            auto staged = co_await runtime::blocking([&] { return updater::install(*archive, *offered, staging); });
            if (!staged) {
              reply.reject(Json(staged.error()));
              co_return;
            }
            reply.resolve(Json{{"staged", staged->string()}});
            co_return;
          }
          reply.resolve(Json(nullptr));
        },
        "updater");
  }

  std::shared_ptr<State> state_;
  std::weak_ptr<host::App> app_;
};

}  // namespace

std::string not_available(std::string_view operation) {
  return std::string(operation) + " is not available in this build";
}

bool is_operation(const context::ApplicationContext& ctx, std::string_view name) {
  for (const auto& [key, manifest] : ctx.authority->manifests()) {
    if (key == acl::app_manifest_key) continue;
    if (!name.starts_with(key) || name.size() <= key.size() || name[key.size()] != '.') continue;
    for (const auto& [id, permission] : manifest.permissions)
      for (const auto& command : permission.allowed)
        if (command == name) return true;
  }
  return false;
}

support::Result<host::CommandHandler> install(host::App& app, std::shared_ptr<const context::ApplicationContext> ctx,
                                              Services services) {
  auto state = std::make_shared<State>();
  state->ctx = ctx;
  state->services = std::move(services);
  for (const auto& [key, manifest] : ctx->authority->manifests()) {
    if (key == acl::app_manifest_key) continue;
    for (const auto& [id, permission] : manifest.permissions)
      state->operations.insert(permission.allowed.begin(), permission.allowed.end());
  }
  if (!app.manage_shared<State>(state)) return support::fail("the framework operations are installed already");

  app.set_access_check([state](const host::Webview& caller, std::string_view command) -> std::optional<std::string> {
    const auto window = caller.window();
    if (!window) return acl::not_allowed(command);
    const auto url = caller.url();
    const bool framework_op = state->operations.contains(command);
    auto r = state->ctx->authority->check(command, acl::Caller{window->label(), caller.label(), url}, framework_op);
    if (!r) return r.error();
    return std::nullopt;
  });

  // The pages the local rule admits are the application's own: only they get
  // the invocation key, send and receive events and open channels.
  const auto& rule = ctx->authority->local_rule();
  app.set_own_pages(host::OwnPages{acl::local_origins(rule), [ctx](std::string_view url) {
                                     return acl::is_local(ctx->authority->local_rule(), url);
                                   }});

  TRY_STATUS(
      app.register_scheme(std::string(context::asset_scheme), [state](host::App&, const host::SchemeRequest& request) {
        auto r = assets::serve(*state->ctx->assets, state->ctx->config.security, request.url, csp::system_random());
        host::SchemeResponse out;
        out.status = r.status;
        out.headers.emplace_back("Content-Type", r.content_type);
        for (auto& h : r.headers) out.headers.push_back(std::move(h));
        out.body = std::move(r.body);
        if (state->services.resource_hook) state->services.resource_hook(request, out);
        return out;
      }));

  std::weak_ptr<host::App> weak = app.shared_from_this();
  auto operations = std::make_shared<Operations>(state, weak);
  return host::CommandHandler([state, operations](host::Invocation&& inv) -> bool {
    if (!state->operations.contains(inv.command)) return false;
    // The entries that admitted the call name the URL scopes that bind it.
    std::vector<std::uint64_t> scope_ids;
    if (const auto window = inv.webview ? inv.webview->window() : nullptr) {
      auto entries = state->ctx->authority->check(
          inv.command, acl::Caller{window->label(), inv.webview->label(), inv.webview->url()}, true);
      if (!entries) {
        inv.reply.reject(Json(entries.error()));
        return true;
      }
      scope_ids = acl::scope_ids(*entries);
    }
    operations->run(inv, scope_ids);
    return true;
  });
}

void deliver_links(host::App& app, std::vector<std::string> urls) {
  if (auto state = app.try_state<State>()) {
    std::lock_guard lock(state->mutex);
    state->current_links = urls;
  }
  (void)app.emit("deep-link://new-url", support::json::OrderedJson(urls));
}

}  // namespace framework
