// orvella-dev: a developer's tool for checking the core from the command line
// (`orvella-dev --help` says how). It runs the application's own core in this
// process on the headless backend, set up as the application sets itself up
// (`lib::assemble` and the set-up hook, start-up task included), under a home
// folder of its own. It opens no socket and exposes nothing to other processes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/channel.hpp"
#include "host/headless/backend.hpp"
#include "host/paths.hpp"
#include "src/account_store/account_services.hpp"
#include "src/app/typed_events.hpp"
#include "src/app/metadata.hpp"
#include "src/config/context.hpp"
#include "src/config/identity.hpp"
#include "src/config/material_windows.hpp"
#include "src/app/lib.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/link/helper_bundle.hpp"
#include "src/log/logging.hpp"
#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "support/command_line.hpp"
#include "support/files.hpp"
#include "support/helper_info.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace cl = support::command_line;
using support::json::Json;

// Arguments of a call may be large (a 32 MB image as a data URL, a 64 MiB export).
constexpr std::size_t kMaxArguments = 256u << 20;

constexpr std::string_view kHomeHelp =
    "keep HOME and the XDG folders under DIR (created when missing); without it a fresh\n"
    "temporary folder is used and removed at the end, unless a reply names a file in it\n"
    "(collect_diagnostics, for example): then it is kept and its path printed on standard error";

constexpr std::string_view kAccountServiceHelp =
    "talk to the account service at ORIGIN (https://host:port) in place of the built-in one";
constexpr std::string_view kAccountCaHelp =
    "also trust the certificate authority in FILE (PEM) for the account service given with --account-service";
constexpr std::string_view kComputerUseHelp =
    "the facilities of the Computer Use helper: \"linux\" (default: the desktop of DISPLAY and its\n"
    "accessibility bus) or \"fake\" (both permissions granted, no desktop needed); the helper\n"
    "started is a copy of the built one, in the home folder, that accepts this tool as its parent;\n"
    "\"none\" copies no helper, so that every request to it fails as a missing helper does";

constexpr std::string_view kWindowSystemHelp =
    "the desktop Computer Use sees (windows, session, running and installed applications, the\n"
    "permission probes): the scripted world in FILE, one JSON object read strictly (the form\n"
    "platform/window_system/window_system_fake.hpp gives), in place of the desktop of DISPLAY";

constexpr std::string_view kHelperWorldHelp =
    "with --computer-use fake: the desktop the helper sees, the JSON object FILE holds (the form\n"
    "helper/desktop/fake_world.hpp gives: its window system, focus, the file where it records the input it\n"
    "posts); default: the --window-system world, so that both sides see one desktop";

constexpr cl::Option kInvokeOptions[] = {
    {"home", "DIR", kHomeHelp},
    {"account-service", "ORIGIN", kAccountServiceHelp},
    {"account-ca", "FILE", kAccountCaHelp},
    {"computer-use", "MODE", kComputerUseHelp},
    {"window", "LABEL", "the calling window (default \"main\"), opened when it is not open yet"},
    {"webview", "LABEL",
     "the calling web view (default: the window's own); another label opens a\n"
     "child web view of that name in the window"},
    {"url", "URL",
     "the calling page's address (default: the page the window shows, or the\n"
     "application's start page for a new window); the access check reads it"},
    {"args-file", "FILE",
     "read JSON-ARGS from FILE (\"-\" for standard input), for arguments too\n"
     "large for the command line (up to 256 MiB)"},
};

constexpr std::string_view kKeysNote =
    "Arguments are one JSON object whose keys are the camelCase forms of the argument names that\n"
    "`orvella-dev metadata` lists (as a page's call sends them): the metadata's \"app_name\" is\n"
    "passed as \"appName\", \"_backend\" as \"backend\". For example:\n"
    "\n"
    "  orvella-dev invoke check_app_exists '{\"appName\": \"firefox\"}'\n";

constexpr cl::Program kInvoke{
    "orvella-dev invoke",
    "[OPTIONS] NAME [JSON-ARGS]",
    "Sets the application's core up in this process (headless, with the set-up hook and the\n"
    "start-up task of the application), opens the calling window, invokes the command NAME with\n"
    "JSON-ARGS (default {}) as that page, prints one line {\"ok\": REPLY} or {\"error\": TEXT}\n"
    "and exits with 0 or 1 (2 when the command line or the set-up is at fault). The call is made\n"
    "once the start-up task has restored the saved Dock icon, its first step: the application\n"
    "shows no page before it.",
    kInvokeOptions,
    1,
    2,
    kKeysNote};

constexpr cl::Option kSessionOptions[] = {{"home", "DIR", kHomeHelp},
                                          {"account-service", "ORIGIN", kAccountServiceHelp},
                                          {"account-ca", "FILE", kAccountCaHelp},
                                          {"computer-use", "MODE", kComputerUseHelp},
                                          {"window-system", "FILE", kWindowSystemHelp},
                                          {"helper-world", "FILE", kHelperWorldHelp}};

constexpr cl::Program kSession{
    "orvella-dev session",
    "[OPTIONS]",
    "Runs one application core (set up as `invoke` does) and reads one call per line from\n"
    "standard input:\n"
    "\n"
    "  {\"window\":\"main\",\"webview\":\"main\",\"url\":\"...\",\"command\":\"NAME\",\"args\":{...}}\n"
    "\n"
    "Only \"command\" is required: \"window\" defaults to \"main\", \"webview\" to the window's\n"
    "own, \"url\" to the page the window shows (the start page for a new window; another URL\n"
    "navigates the web view there), \"args\" to {}. The first line is invoked once the start-up\n"
    "task has restored the saved Dock icon, its first step (the application shows no page before\n"
    "it). Calls run one at a time, in order: a line\n"
    "is invoked once every call before it is answered. A line with \"overlap\":true is invoked\n"
    "at once instead, while the calls before it are still in flight, as a page sends overlapping\n"
    "calls (\"overlap\":false is the default); a later line without it waits for all of them.\n"
    "Answers keep their calls' numbers and come as they are made. It prints JSON lines in the order things\n"
    "happen: each answer as {\"call\":N,\"ok\":REPLY} or {\"call\":N,\"error\":TEXT}, where N\n"
    "counts the input lines from 1, and every event emitted to a page as\n"
    "{\"event\":NAME,\"window\":LABEL,\"payload\":VALUE}, and every record a command sends down a\n"
    "page channel as {\"channel\":NUMBER,\"window\":LABEL,\"message\":VALUE} (a call passes channel\n"
    "NUMBER as the argument text \"__orvella_channel__:NUMBER\"). It ends when standard input closes and\n"
    "its calls are answered, or on SIGINT / SIGTERM (an unanswered call is then answered with\n"
    "an error), and exits with 0 (2 when the command line or the set-up is at fault). A signal\n"
    "quits as the application does: when the local service cannot checkpoint its tasks the quit\n"
    "does not complete and the session stays open; a second SIGINT or SIGTERM then ends it at\n"
    "once, with status 128 + the signal's number.",
    kSessionOptions,
    0,
    0,
    kKeysNote};

constexpr cl::Program kMetadata{
    "orvella-dev metadata",
    "",
    "Prints the command metadata as JSON: every command with its argument names as declared\n"
    "(lower_snake_case) and the types they use.",
    {},
    0,
    0,
    {}};

constexpr cl::Program kTool{"orvella-dev",
                            "COMMAND [OPTIONS] [ARGUMENTS]",
                            "A developer's tool for the application's core, run in this process on the headless\n"
                            "backend. Commands:\n"
                            "\n"
                            "  metadata    print the command metadata as JSON\n"
                            "  invoke      invoke one command as a page and print its answer\n"
                            "  session     invoke commands read from standard input, one JSON line each, and print\n"
                            "              answers and page events as JSON lines\n"
                            "\n"
                            "`orvella-dev COMMAND --help` describes each.",
                            {},
                            0,
                            0,
                            kKeysNote};

// ---- the home folder -------------------------------------------------------------

// Points HOME and the XDG folders under `home`, so that nothing of the user's
// own folders is read or written.
void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (home / "Desktop").c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The given home, or a temporary one removed at the end unless something in it
// was handed to the user.
class Home {
 public:
  static support::Result<Home> make(std::optional<std::string> given) {
    Home home;
    std::error_code ec;
    if (given) {
      home.path_ = fs::absolute(*given, ec);
      if (!ec) fs::create_directories(home.path_, ec);
      if (ec) return support::fail("cannot use the home folder " + *given + ": " + ec.message());
    } else {
      std::string pattern = (fs::temp_directory_path(ec) / "orvella-dev-XXXXXX").string();
      if (ec || ::mkdtemp(pattern.data()) == nullptr)
        return support::fail("cannot create a temporary home folder in " + fs::temp_directory_path(ec).string());
      home.path_ = pattern;
      home.temporary_ = true;
    }
    return home;
  }
  Home(Home&& other) noexcept
      : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)), keep_(other.keep_.load()) {}
  ~Home() {
    if (!temporary_) return;
    if (keep_) {
      std::cerr << "orvella-dev: kept the temporary home " << path_.string() << ": a reply names a file in it\n";
      return;
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  // Keeps a temporary home whose path the reply text holds.
  void note_reply(std::string_view text) {
    if (temporary_ && text.find(path_.string()) != std::string_view::npos) keep_ = true;
  }

 private:
  Home() = default;
  fs::path path_;
  bool temporary_ = false;
  std::atomic<bool> keep_ = false;
};

// ---- the core ----------------------------------------------------------------------

// The account service the command line names, if any.
support::Result<std::optional<account_services::Setting>> account_service_of(const cl::Parsed& line) {
  const auto ca = line.value("account-ca");
  const auto origin = line.value("account-service");
  if (!origin) {
    if (ca) return support::fail("--account-ca needs --account-service");
    return std::optional<account_services::Setting>();
  }
  return std::optional<account_services::Setting>(
      TRY(account_services::checked(*origin, ca ? std::optional<fs::path>(*ca) : std::nullopt)));
}

// The helper's facilities the command line names ("linux" unless told
// otherwise); none for no helper at all.
using HelperFacilities = std::optional<support::helper_info::Facilities>;
support::Result<HelperFacilities> computer_use_of(const cl::Parsed& line) {
  const auto mode = line.value("computer-use").value_or("linux");
  if (mode == "linux") return support::helper_info::Facilities::desktop;
  if (mode == "fake") return support::helper_info::Facilities::fake;
  if (mode == "none") return HelperFacilities{};
  return support::fail("--computer-use must be \"linux\", \"fake\" or \"none\", not \"" + mode + "\"");
}

// The scripted desktop of a fake helper: --helper-world's file, else the
// --window-system world as the helper's window system; none for a helper of
// the real desktop.
support::Result<std::optional<std::string>> helper_world_of(const cl::Parsed& line) {
  const auto read = [](const std::string& option, const std::string& file) -> support::Result<std::string> {
    auto text = support::files::read_bounded(file, support::helper_info::kFakeWorldLimit);
    if (!text) return support::fail("--" + option + " " + file + ": " + text.error());
    return std::move(*text);
  };
  const bool fake = line.value("computer-use") == std::optional<std::string>("fake");
  if (auto file = line.value("helper-world")) {
    if (!fake) return support::fail("--helper-world needs --computer-use fake");
    return std::optional<std::string>(TRY(read("helper-world", *file)));
  }
  if (!fake) return std::optional<std::string>();
  if (auto file = line.value("window-system")) {
    auto world = support::json::Json::parse(TRY(read("window-system", *file)), nullptr, false);
    if (world.is_discarded()) return support::fail("--window-system " + *file + " is not JSON");
    return std::optional<std::string>(support::json::Json{{"windowSystem", std::move(world)}}.dump());
  }
  return std::optional<std::string>();
}

// Points the Computer Use link at a private copy of the built helper in the
// home folder, whose bundle accepts this tool as its parent (the built bundle
// accepts only the application). Without a built helper the link is pointed at
// the copy's place all the same, so a request fails as a missing helper does.
void use_private_helper(const fs::path& home, HelperFacilities facilities,
                        const std::optional<std::string>& helper_world) {
  const auto folder = home / ".orvella-dev";
  if (!facilities) return computer_helper::set_helper_path(helper_bundle::executable_in(folder));
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "orvella-dev: Computer Use is unavailable: this program's own path is unknown\n";
  } else {
    auto copied = helper_bundle::make_private_copy(folder, helper_bundle::built_helper_next_to(self), {self},
                                                   *facilities, {.screen_recording = true, .accessibility = true},
                                                   {.fake_world = helper_world});
    if (!copied) std::cerr << "orvella-dev: Computer Use is unavailable: " << copied.error() << "\n";
  }
  computer_helper::set_helper_path(helper_bundle::executable_in(folder));
}

// The start-up's first step, the restore of the saved Dock icon, then `passed`.
runtime::Task<void> restore_then(std::function<runtime::Task<void>(host::App&)> restore, host::App& app,
                                 std::function<void()> passed) {
  std::exception_ptr failure;
  try {
    auto restored = restore(app);
    co_await std::move(restored);
  } catch (...) {
    failure = std::current_exception();
  }
  passed();
  if (failure) std::rethrow_exception(failure);
}

// Builds the application as `lib::run` does and runs its loop on this thread:
// the set-up hook at ready, then, on the main thread, `on_ready` once the
// start-up task has restored the saved Dock icon (unless the set-up failed):
// the application shows no page before that step, so no page calls before
// it, and the calls made here start after it too. The
// desktop log goes to the home's log folder only, so standard output and
// standard error stay the tool's own. `after_loop` runs once the loop has
// ended, while the application still exists. Gives 2 when the core could not
// be set up. The pages of its web views are made by `pages` (none: pages that
// do nothing), on the headless backend whatever the application ships with.
int run_core(const fs::path& home, const std::optional<account_services::Setting>& account_service,
             HelperFacilities computer_use, std::function<void(host::App&, const std::string& start_page)> on_ready,
             int& exit_code, std::function<void(host::App&)> after_loop = {},
             host::headless::Backend::PageFactory pages = {},
             std::shared_ptr<platform::window_system::WindowSystem> window_system = nullptr,
             const std::optional<std::string>& helper_world = std::nullopt) {
  use_home(home);
  use_private_helper(home, computer_use, helper_world);
  auto registrations = events::registrations();
  if (!registrations) {
    std::cerr << "orvella-dev: " << registrations.error() << "\n";
    return 2;
  }
  auto dirs = paths::resolve(std::string(identity::app_identifier));
  if (!dirs) {
    std::cerr << "orvella-dev: " << dirs.error() << "\n";
    return 2;
  }
  const auto ctx = std::make_shared<const context::ApplicationContext>(context::start());
  const std::string start_page = context::start_page(*ctx);
  auto backend = std::make_shared<host::headless::Backend>(host::headless::Backend::Options{std::move(pages)});
  auto app = host::App::create(host::App::Options{
      .dirs = *dirs, .handle_signals = true, .backend = std::move(backend), .second_signal_ends = true});
  if (account_service) app->manage(*account_service);
  bool set_up = true;
  auto neighbours = lib::real_neighbours();
  neighbours.fatal = [&set_up, weak = std::weak_ptr<host::App>(app)](const std::string& message) {
    std::cerr << "orvella-dev: the set-up failed: " << message << "\n";
    set_up = false;
    if (auto a = weak.lock()) a->request_exit(2);
  };
  neighbours.logging.init = [](const fs::path& dir) {
    logging::InitOptions options;
    options.console_fd = -1;
    return logging::init(dir, options);
  };
  // Once per run, also when the start-up is tried again.
  auto started = std::make_shared<std::atomic<bool>>(false);
  neighbours.menubar.restore_dock_icon = [restore = std::move(neighbours.menubar.restore_dock_icon), started, &set_up,
                                          &on_ready, &start_page](host::App& running) {
    return restore_then(restore, running, [&running, started, &set_up, &on_ready, &start_page] {
      if (started->exchange(true)) return;
      running.post_to_main([&running, &set_up, &on_ready, &start_page] {
        if (set_up) on_ready(running, start_page);
      });
    });
  };
  if (auto assembled = lib::assemble(*app, ctx, std::move(neighbours), std::move(*registrations)); !assembled) {
    std::cerr << "orvella-dev: cannot build the application: " << assembled.error() << "\n";
    return 2;
  }
  // The window system given on the command line replaces the desktop's before
  // anything runs. Its world stands in for the whole desktop, the accessibility
  // bus included: the application reads that desktop's (empty) trees through an
  // accessibility facility of its own, whose trust the world's own answer decides.
  if (window_system) {
    if (auto facilities = app->try_state<platform::Facilities>()) {
      facilities->window_system = std::move(window_system);
      facilities->accessibility =
          std::make_shared<platform::accessibility::FakeAccessibility>(std::make_shared<support::ManualClock>());
    }
  }
  exit_code = app->run([](host::App& running, host::RunEvent& event) { lib::handle_run_event(running, event); });
  if (after_loop) after_loop(*app);
  // The log writer ends here and writes what is queued, whoever still holds the App.
  if (auto guard = app->try_state<logging::Guard>()) logging::Guard last = std::move(*guard);
  app.reset();
  runtime::stop();
  return set_up ? 0 : 2;
}

// The web view a call is made from: the window `window` (opened at the start
// page when missing) or its child `webview`; `url`, when given and not the
// page shown, is loaded first.
support::Result<std::shared_ptr<host::Webview>> calling_page(host::App& app, const std::string& start_page,
                                                             const std::string& window_label,
                                                             const std::optional<std::string>& webview_label,
                                                             const std::optional<std::string>& url) {
  auto window = app.window(window_label);
  if (!window) {
    host::WindowOptions options;
    options.label = window_label;
    options.url = url ? *url : start_page;
    options.rgba_visual = material_windows::serves(window_label);  // as the application makes them
    window = TRY(app.create_window(std::move(options)));
  }
  std::shared_ptr<host::Webview> page = window->webview();
  if (webview_label && *webview_label != window_label) {
    page = nullptr;
    for (auto& v : window->webviews())
      if (v->label() == *webview_label) page = v;
    if (!page) {
      host::WebviewOptions options;
      options.label = *webview_label;
      options.url = url ? *url : window->webview()->url();
      return window->add_child_webview(std::move(options));
    }
  }
  if (url && page->url() != *url) TRY_STATUS(page->navigate(*url));
  return page;
}

std::string json_text(const auto& value) { return support::json::dump(value).value_or("null"); }

// ---- invoke ------------------------------------------------------------------------

support::Result<Json> read_arguments(const std::string& source) {
  const std::string name = source == "-" ? std::string("standard input") : source;
  // Standard input is read as it comes (a pipe included); a named file only when it is a regular file.
  support::Result<std::string> text = support::fail("");
  if (source == "-") {
    auto piped = support::read_all(STDIN_FILENO, kMaxArguments);
    if (!piped) text = support::fail(std::move(piped.error()));
    else if (!*piped) text = support::fail("standard input is larger than " + std::to_string(kMaxArguments) + " bytes");
    else text = std::move(**piped);
  } else {
    text = support::files::read_bounded(source, kMaxArguments);
  }
  if (!text) return support::fail("cannot read the arguments from " + name + ": " + text.error());
  auto args = support::json::parse_strict(*text, {.max_bytes = kMaxArguments, .max_depth = 64});
  if (!args) return support::fail("the arguments in " + name + " are not JSON: " + args.error());
  return args;
}

int invoke(const cl::Parsed& line) {
  Json args = Json::object();
  if (line.has("args-file") && line.arguments.size() == 2)
    return cl::refuse(kInvoke, "give JSON-ARGS or --args-file, not both");
  if (auto file = line.value("args-file")) {
    auto read = read_arguments(*file);
    if (!read) return cl::refuse(kInvoke, read.error());
    args = std::move(*read);
  } else if (line.arguments.size() == 2) {
    auto parsed = support::json::parse_strict(line.arguments[1], {.max_bytes = kMaxArguments, .max_depth = 64});
    if (!parsed) return cl::refuse(kInvoke, "JSON-ARGS: " + parsed.error());
    args = std::move(*parsed);
  }
  auto home = Home::make(line.value("home"));
  if (!home) return cl::refuse(kInvoke, home.error());
  auto account_service = account_service_of(line);
  if (!account_service) return cl::refuse(kInvoke, account_service.error());
  auto computer_use = computer_use_of(line);
  if (!computer_use) return cl::refuse(kInvoke, computer_use.error());

  const std::string command = line.arguments[0];
  int status = 1;
  int exit_code = 0;
  const int set_up = run_core(
      home->path(), *account_service, *computer_use,
      [&](host::App& app, const std::string& start_page) {
        auto page = calling_page(app, start_page, line.value("window").value_or("main"), line.value("webview"),
                                 line.value("url"));
        if (!page) {
          std::cerr << "orvella-dev: cannot open the calling page: " << page.error() << "\n";
          return app.request_exit(2);
        }
        app.invoke(*page, command, std::move(args), host::App::invocation_key().expose(),
                   [&status, &home, weak = app.weak_from_this()](bool ok, host::Reply::Wire value) {
                     const auto text = json_text(value);
                     home->note_reply(text);
                     std::cout << (ok ? "{\"ok\": " : "{\"error\": ") << text << "}" << std::endl;
                     status = ok ? 0 : 1;
                     if (auto a = weak.lock()) a->request_exit(status);
                   });
      },
      exit_code);
  if (set_up != 0 || exit_code == 2) return 2;
  return status;
}

// ---- session -----------------------------------------------------------------------

// The session's standard output: answers, page events and channel records as
// JSON lines, in the order they happen (each event once per receiving page).
class Transcript {
 public:
  explicit Transcript(Home& home) : home_(home) {}

  void answer(std::size_t call, bool ok, const std::string& value) {
    std::lock_guard lock(mutex_);
    home_.note_reply(value);
    std::cout << "{\"call\":" << call << (ok ? ",\"ok\":" : ",\"error\":") << value << "}\n" << std::flush;
  }
  void event(const std::string& window, const host::Event& e) {
    const auto name = json_text(Json(e.name));
    const auto label = json_text(Json(window));
    const auto payload = json_text(e.payload);
    std::lock_guard lock(mutex_);
    std::cout << "{\"event\":" << name << ",\"window\":" << label << ",\"payload\":" << payload << "}\n" << std::flush;
  }
  void channel_message(const std::string& window, std::uint32_t channel, const Json& message) {
    const auto label = json_text(Json(window));
    const auto record = json_text(message);
    std::lock_guard lock(mutex_);
    std::cout << "{\"channel\":" << channel << ",\"window\":" << label << ",\"message\":" << record << "}\n"
              << std::flush;
  }
  // The window of a child web view the session opened (by the child's label).
  void note_child(const std::string& webview, const std::string& window) {
    std::lock_guard lock(mutex_);
    windows_[webview] = window;
  }
  std::string window_of(const host::WebviewSpec& spec) {
    std::lock_guard lock(mutex_);
    if (spec.own) return spec.options.label;  // a window's own web view has its label
    const auto it = windows_.find(spec.options.label);
    return it != windows_.end() ? it->second : spec.options.label;
  }

 private:
  Home& home_;
  std::mutex mutex_;
  std::map<std::string, std::string> windows_;
};

// A session's page: it prints each framework event and channel record it
// receives and otherwise
// takes what it is given, as the headless backend's pages do.
class SessionPage final : public host::BackendWebview {
 public:
  SessionPage(Transcript& transcript, std::string window) : transcript_(transcript), window_(std::move(window)) {}
  void navigate(const std::string&) override {}
  void reload() override {}
  void eval(const std::string&) override {}
  void deliver_event(const host::Event& event) override { transcript_.event(window_, event); }
  void deliver_channel_message(std::uint32_t channel, const Json& message) override {
    transcript_.channel_message(window_, channel, message);
  }
  void set_bounds(host::Geometry) override {}
  void set_visible(bool) override {}
  void close() override {}

 private:
  Transcript& transcript_;
  const std::string window_;
};

// Lines of standard input, each at most kMaxArguments bytes plus the call's own
// members; reading can be stopped from another thread.
class Lines {
 public:
  Lines() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
  }
  ~Lines() {
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }
  void stop() {
    if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
  }
  // The next line (an over-long line gives an error); nullopt at the end.
  std::optional<support::Result<std::string>> next() {
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (discarding_) {
          discarding_ = false;
          return support::Result<std::string>(
              support::fail("the line is longer than " + std::to_string(kLimit) + " bytes"));
        }
        return support::Result<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kLimit) {
        buffer_.clear();
        scanned_ = 0;
        discarding_ = true;
      }
      if (done_) {
        if (buffer_.empty() && !discarding_) return std::nullopt;
        buffer_ += '\n';  // the last line without its line feed
        continue;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        done_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static constexpr std::size_t kLimit = kMaxArguments + 64 * 1024;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool done_ = false;
  bool discarding_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

struct Call {
  std::string window = "main";
  std::optional<std::string> webview;
  std::optional<std::string> url;
  std::string command;
  Json args = Json::object();
  bool overlap = false;  // sent without waiting for the calls before it
};

// Opens, for `page`, every channel that `args` names ("__orvella_channel__:N"
// anywhere in it), as a page opens a channel before it passes its reference;
// a page outside the application's own pages opens none, as a real one.
void open_named_channels(const host::App& app, host::Webview& page, const Json& args) {
  if (args.is_string()) {
    const auto number = host::channel_number(args.get_ref<const std::string&>());
    if (number && app.is_own_page(page.url())) page.page_open_channel(*number);
  } else if (args.is_structured()) {
    for (const auto& member : args) open_named_channels(app, page, member);
  }
}

support::Result<Call> read_call(const std::string& line) {
  auto value = support::json::parse_strict(line, {.max_bytes = kMaxArguments + 64 * 1024, .max_depth = 64});
  if (!value) return support::fail("the line is not JSON: " + value.error());
  if (!value->is_object()) return support::fail("the line is not a JSON object");
  Call call;
  for (auto& [key, member] : value->items()) {
    const auto text = [&](std::string_view name) -> support::Result<std::string> {
      if (!member.is_string()) return support::fail("\"" + std::string(name) + "\" must be a string");
      return member.get<std::string>();
    };
    if (key == "window")
      call.window = TRY(text(key));
    else if (key == "webview")
      call.webview = TRY(text(key));
    else if (key == "url")
      call.url = TRY(text(key));
    else if (key == "command")
      call.command = TRY(text(key));
    else if (key == "args")
      call.args = std::move(member);
    else if (key == "overlap") {
      if (!member.is_boolean()) return support::fail("\"overlap\" must be true or false");
      call.overlap = member.get<bool>();
    } else
      return support::fail("unknown member \"" + key + "\" (window, webview, url, command, args, overlap)");
  }
  if (call.command.empty()) return support::fail("\"command\" is missing");
  return call;
}

int session(const cl::Parsed& line) {
  auto home = Home::make(line.value("home"));
  if (!home) return cl::refuse(kSession, home.error());
  auto account_service = account_service_of(line);
  if (!account_service) return cl::refuse(kSession, account_service.error());
  auto computer_use = computer_use_of(line);
  if (!computer_use) return cl::refuse(kSession, computer_use.error());
  std::shared_ptr<platform::window_system::WindowSystem> window_system;
  if (auto file = line.value("window-system")) {
    auto world = platform::window_system::load_world(*file);
    if (!world) return cl::refuse(kSession, "--window-system " + *file + ": " + world.error());
    window_system = std::make_shared<platform::window_system::FakeWindowSystem>(std::move(*world));
  }
  auto helper_world = helper_world_of(line);
  if (!helper_world) return cl::refuse(kSession, helper_world.error());
  Transcript transcript(*home);
  Lines lines;

  std::mutex mutex;
  std::condition_variable answered_cv;
  std::set<std::size_t> in_flight;  // the calls sent and not answered yet
  bool ended = false;               // the application's loop has ended
  std::thread reader;

  const auto answer = [&](std::size_t call, bool ok, const std::string& value) {
    std::lock_guard lock(mutex);
    if (in_flight.erase(call) == 0) return;  // answered already (the session ended first)
    transcript.answer(call, ok, value);
    answered_cv.notify_all();
  };

  int exit_code = 0;
  const int set_up = run_core(
      home->path(), *account_service, *computer_use,
      [&](host::App& app, const std::string& start_page) {
        std::weak_ptr<host::App> weak = app.weak_from_this();
        reader = std::thread([&, weak, start_page] {
          std::size_t number = 0;
          while (auto next = lines.next()) {
            ++number;
            auto call = *next ? read_call(**next) : support::Result<Call>(std::unexpected(next->error()));
            {
              // A line that cannot be read waits its turn like any other, so
              // its answer stays in order.
              const bool overlap = call && call->overlap;
              std::unique_lock lock(mutex);
              answered_cv.wait(lock, [&] { return overlap || in_flight.empty() || ended; });
              if (ended) return;
              in_flight.insert(number);
            }
            auto a = weak.lock();
            if (!call || !a) {
              answer(number, false, json_text(Json(call ? std::string("the application has ended") : call.error())));
              continue;
            }
            a->post_to_main([&, number, call = std::move(*call), weak, start_page]() mutable {
              auto a = weak.lock();
              if (!a) return;
              if (call.webview && *call.webview != call.window) transcript.note_child(*call.webview, call.window);
              auto page = calling_page(*a, start_page, call.window, call.webview, call.url);
              if (!page) return answer(number, false, json_text(Json(page.error())));
              open_named_channels(*a, **page, call.args);
              a->invoke(*page, call.command, std::move(call.args), host::App::invocation_key().expose(),
                        [&, number](bool ok, host::Reply::Wire value) { answer(number, ok, json_text(value)); });
            });
          }
          // Standard input has closed: end once the last call is answered.
          std::unique_lock lock(mutex);
          answered_cv.wait(lock, [&] { return in_flight.empty() || ended; });
          if (ended) return;
          lock.unlock();
          if (auto a = weak.lock()) a->request_exit(0);
        });
      },
      exit_code,
      [&](host::App&) {
        // The loop has ended: no call can be answered any more.
        {
          std::lock_guard lock(mutex);
          ended = true;
          for (const auto call : in_flight)
            transcript.answer(call, false, json_text(Json("the session ended before the call was answered")));
          in_flight.clear();
          answered_cv.notify_all();
        }
        lines.stop();
        if (reader.joinable()) reader.join();
      },
      [&transcript](const host::WebviewSpec& spec) -> std::unique_ptr<host::BackendWebview> {
        return std::make_unique<SessionPage>(transcript, transcript.window_of(spec));
      },
      std::move(window_system), *helper_world);
  return set_up != 0 || exit_code == 2 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  if (argc < 2) return cl::refuse(kTool, "no command given");
  const std::string_view command = argv[1];
  const auto sub = [&](const cl::Program& program) { return cl::parse_main(program, argc, argv, 2); };
  if (command == "metadata") {
    auto line = sub(kMetadata);
    if (!line.parsed) return line.exit_code;
    std::cout << metadata::to_json(metadata::build()).dump(2) << std::endl;
    return 0;
  }
  if (command == "invoke") {
    auto line = sub(kInvoke);
    return line.parsed ? invoke(*line.parsed) : line.exit_code;
  }
  if (command == "session") {
    auto line = sub(kSession);
    return line.parsed ? session(*line.parsed) : line.exit_code;
  }
  if (auto line = cl::parse_main(kTool, argc, argv); !line.parsed) return line.exit_code;
  return cl::refuse(kTool, "unknown command " + std::string(command));
}
