// orvella-dev: a developer's tool for checking the core from the command line.
//
//   orvella-dev metadata
//       prints the command metadata as JSON.
//   orvella-dev invoke [--home DIR] [--window LABEL] [--webview LABEL] [--url URL] NAME [JSON-ARGS]
//       starts the application core in this process on the headless backend,
//       with HOME and the XDG folders under DIR (a fresh temporary folder, removed
//       afterwards, when no DIR is given), opens the window LABEL (default "main")
//       showing URL (default the application's start page), invokes NAME with
//       JSON-ARGS (default {}) as the page of web view LABEL (default: the
//       window's own), prints one line {"ok": REPLY} or {"error": TEXT} and exits
//       with 0 or 1. It opens no socket and exposes nothing to other processes.
//
// The core is the application's own: its context (bundle identifier, start
// page, access table), the access check and framework operations on the command
// channel, the command registry, the typed events and the shell's desktop
// facilities. There is nobody to answer a dialog, so save dialogs are cancelled.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/backends.hpp"
#include "host/paths.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/events.hpp"
#include "src/commands/metadata.hpp"
#include "src/config/context.hpp"
#include "src/config/framework.hpp"
#include "src/config/identity.hpp"
#include "src/shell/lib.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: orvella-dev metadata\n"
    "       orvella-dev invoke [--home DIR] [--window LABEL] [--webview LABEL] [--url URL] NAME [JSON-ARGS]\n";

int usage(std::string_view problem) {
  std::cerr << "orvella-dev: " << problem << "\n" << kUsage;
  return 2;
}

// The core could not be set up.
int cannot_start(std::string_view problem) {
  std::cerr << "orvella-dev: " << problem << "\n";
  return 2;
}

struct InvokeOptions {
  std::optional<std::filesystem::path> home;
  std::string window = "main";
  std::optional<std::string> webview;
  std::optional<std::string> url;  // default: the application's start page
  std::string command;
  support::json::Json args = support::json::Json::object();
};

std::optional<InvokeOptions> parse_invoke(const std::vector<std::string_view>& argv, std::string& problem) {
  InvokeOptions out;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const auto arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argv.size()) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--home" || arg == "--window" || arg == "--webview" || arg == "--url") {
      auto v = value();
      if (!v) {
        problem = std::string(arg) + " needs a value";
        return std::nullopt;
      }
      if (arg == "--home") out.home = std::filesystem::absolute(*v);
      else if (arg == "--window") out.window = *v;
      else if (arg == "--webview") out.webview = *v;
      else out.url = *v;
    } else if (arg.starts_with("--")) {
      problem = "unknown option " + std::string(arg);
      return std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    problem = "invoke takes a command name and at most one JSON argument object";
    return std::nullopt;
  }
  out.command = std::string(positional[0]);
  if (positional.size() == 2) {
    auto args = support::json::parse_strict(positional[1]);
    if (!args) {
      problem = "JSON-ARGS: " + args.error();
      return std::nullopt;
    }
    out.args = std::move(*args);
  }
  return out;
}

// Points HOME and the XDG folders under `home`, so that nothing of the user's
// own folders is read or written.
void use_home(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (home / "Desktop").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Sets up the core as the application does, opens the page and invokes the command.
int run_core(InvokeOptions options) {
  use_home(*options.home);
  auto dirs = paths::resolve(std::string(identity::app_identifier));
  if (!dirs) return usage(dirs.error());
  const auto ctx = std::make_shared<const context::ApplicationContext>(context::start());
  if (!options.url) options.url = context::start_page(*ctx);

  // In-process, without a screen, whatever the application ships with.
  auto app = host::App::create(host::App::Options{*dirs, false, host::backends::make(host::backends::Kind::headless)});
  framework::Services framework_services;
  if (auto client = support::http::Client::create()) framework_services.http = std::move(*client);
  auto framework_operations = framework::install(*app, ctx, std::move(framework_services));
  if (!framework_operations) return cannot_start("cannot install the framework operations: " + framework_operations.error());
  // Framework operations first; every other name goes to the command registry.
  app->set_command_handler([operations = std::move(*framework_operations),
                            registry = commands::make_command_builder()](host::Invocation&& invocation) {
    return operations(std::move(invocation)) || registry(std::move(invocation));
  });
  if (auto registrations = events::registrations()) events::mount(*app, *registrations);
  if (auto installed = lib::install_facilities(*app, platform::linux_facilities(*app)); !installed)
    return cannot_start("cannot install the platform facilities: " + installed.error());

  int status = 1;
  const int exit_code = app->run([&](host::App& running, host::RunEvent& event) {
    if (event.kind() != host::RunEventKind::ready) return;
    host::WindowOptions window_options;
    window_options.label = options.window;
    window_options.url = *options.url;
    auto window = running.create_window(std::move(window_options));
    if (!window) {
      std::cerr << "orvella-dev: cannot open the window: " << window.error() << "\n";
      return running.request_exit(2);
    }
    std::shared_ptr<host::Webview> page = (*window)->webview();
    if (options.webview && *options.webview != options.window) {
      host::WebviewOptions child_options;
      child_options.label = *options.webview;
      child_options.url = *options.url;
      auto child = (*window)->add_child_webview(std::move(child_options));
      if (!child) {
        std::cerr << "orvella-dev: cannot open the web view: " << child.error() << "\n";
        return running.request_exit(2);
      }
      page = *child;
    }
    running.invoke(page, options.command, options.args, host::App::invocation_key().expose(),
                   [&status, weak = running.weak_from_this()](bool ok, support::json::Json value) {
                     const auto text = support::json::dump(value).value_or("null");
                     std::cout << (ok ? "{\"ok\": " : "{\"error\": ") << text << "}" << std::endl;
                     status = ok ? 0 : 1;
                     if (auto app = weak.lock()) app->request_exit(status);
                   });
  });
  return exit_code == 2 ? 2 : status;
}

int invoke(InvokeOptions options) {
  std::optional<std::filesystem::path> temporary;
  if (!options.home) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvella-dev-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return usage("cannot create a temporary home folder");
    temporary = pattern;
    options.home = pattern;
  }
  const int status = run_core(std::move(options));
  runtime::stop();
  if (temporary) {
    std::error_code ignored;
    std::filesystem::remove_all(*temporary, ignored);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  if (args[0] == "metadata" && args.size() == 1) {
    std::cout << metadata::to_json(metadata::build()).dump(2) << std::endl;
    return 0;
  }
  if (args[0] == "invoke") {
    std::string problem;
    auto options = parse_invoke({args.begin() + 1, args.end()}, problem);
    if (!options) return usage(problem);
    return invoke(std::move(*options));
  }
  return usage("unknown command " + std::string(args[0]));
}
