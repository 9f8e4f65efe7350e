// The kinds of command parameter and the two modes of a command. A command's
// declared signature says with each parameter's C++ type where its value comes
// from:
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
// Every subsystem may include this header (with src/commands/named_type.hpp and
// src/commands/row.hpp): it needs the host layer only, nothing of the registry.
#pragma once

#include <memory>
#include <utility>

#include "host/channel.hpp"
#include "host/window.hpp"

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

}  // namespace commands
