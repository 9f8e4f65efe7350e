// The command registry: every command that a page can invoke by name, the
// dispatcher that answers those invocations, and the registry's own commands.
//
// The commands are declared once, in src/commands/command_table.hpp, as C++ function
// signatures. A parameter's C++ type says where its value comes from:
//
//   host::App&            the application of the calling web view
//   CallingWebview        the web view that sent the invocation
//   CallingWindow         the window that holds it
//   WindowWithWebview     both, only when the web view is its window's own
//   State<T>              the application's managed T (fails while none is registered)
//   Channel<T>            a page channel given by the page, carrying T records
//   std::optional<T>      a JSON argument that may be absent or null
//   anything else         a JSON argument that must be present
//
// The dispatcher (make_command_builder) and the metadata (src/commands/metadata.hpp) are
// both derived from that one table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/channel.hpp"
#include "host/invoke.hpp"
#include "host/window.hpp"
#include "src/shell/file_commands.hpp"
#include "src/service/server.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace commands {

// Whether a command runs on the main thread inside the dispatcher call (sync)
// or as a detached task on the shared runtime (async).
enum class Mode { sync, async };

using CallingWebview = std::shared_ptr<host::Webview>;

using CallingWindow = std::shared_ptr<host::Window>;

struct WindowWithWebview {
  std::shared_ptr<host::Window> window;
  std::shared_ptr<host::Webview> webview;
};

// A managed state taken as a parameter; the application keeps it alive.
template <class T>
class State {
 public:
  explicit State(std::shared_ptr<T> value) : value_(std::move(value)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  const std::shared_ptr<T>& shared() const { return value_; }

 private:
  std::shared_ptr<T> value_;
};

template <class T>
using Channel = host::TypedChannel<T>;

// How many commands there are, and how to find one by its exact name.
std::size_t command_count();
// The index of the command named exactly `name` (byte for byte), if any.
std::optional<std::size_t> find(std::string_view name);
// Every command name, in declaration order.
std::vector<std::string_view> names();

// The dispatcher to install as the host's command handler. It answers every
// invocation of a known command exactly once and returns true; an unknown name
// is left unanswered and gives false, so that the host answers it.
host::CommandHandler make_command_builder();

// The registry's own command bodies.
support::Result<std::string> wsl_path(std::string path, std::optional<file_commands::WslPathMode> mode);
support::Result<server::WslConfig> get_wsl_config(host::App& app);
support::Status app_store_remember(host::App& app, std::vector<std::string> paths);

}  // namespace commands
