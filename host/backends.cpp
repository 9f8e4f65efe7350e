#include "host/backends.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "host/headless/backend.hpp"

namespace host::backends {

namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string_view(value);
}

// The backends a linked library provided, by kind; a function's static, so it
// is there whatever order the static initialisers run in.
Opener& opener_of(Kind kind) {
  static Opener openers[2] = {};
  return openers[static_cast<std::size_t>(kind)];
}

// The module file that provides a kind when loaded, by kind (empty: none).
std::string& module_of(Kind kind) {
  static std::string modules[2];
  return modules[static_cast<std::size_t>(kind)];
}

std::string_view name_of(Kind kind) { return kind == Kind::headless ? "headless" : "webkitgtk"; }

// The opener of `kind`: the one a linked library provided, or else the one its
// module provides once loaded from this program's folder. A module stays loaded
// for the rest of the process (GTK and WebKit cannot be unloaded).
support::Result<Opener> opener_for(Kind kind) {
  // Held while the module loads; its initialiser's call of `provide` takes no lock.
  static std::mutex loading;
  std::lock_guard lock(loading);
  if (const auto opener = opener_of(kind)) return opener;
  const std::string file = module_of(kind);
  if (file.empty()) {
    return support::fail(
        fmt::format("{}=\"{}\": this program was built without the {} backend (real windows); use \"headless\"",
                    variable, name_of(kind), name_of(kind)));
  }
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return support::fail(
        fmt::format("the {} backend's module {} cannot be found: this program's own path is unknown ({})",
                    name_of(kind), file, ec.message()));
  }
  const auto path = (program.parent_path() / file).string();
  if (!::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    const char* why = ::dlerror();
    return support::fail(fmt::format("the {} backend (real windows) could not be loaded from {}: {}", name_of(kind),
                                     path, why ? why : "no reason given"));
  }
  if (const auto opener = opener_of(kind)) return opener;
  return support::fail(fmt::format("{} was loaded but provided no {} backend", path, name_of(kind)));
}

}  // namespace

bool provide(Kind kind, Opener opener) {
  opener_of(kind) = opener;
  return true;
}

void provide_module(Kind kind, std::string file_name) {
  if (kind != Kind::headless) module_of(kind) = std::move(file_name);
}

support::Result<Kind> choose(std::optional<std::string_view> requested, bool display_named) {
  if (!requested || requested->empty()) return display_named ? Kind::webkitgtk : Kind::headless;
  if (*requested == "headless") return Kind::headless;
  if (*requested == "webkitgtk") return Kind::webkitgtk;
  return support::fail(
      fmt::format("{}=\"{}\" names no backend of this build; use \"headless\" or \"webkitgtk\"", variable, *requested));
}

support::Result<std::shared_ptr<Backend>> open(Kind kind, Settings settings) {
  switch (kind) {
    case Kind::headless:
      return std::make_shared<headless::Backend>();
    case Kind::webkitgtk: {
      const auto opener = TRY(opener_for(kind));
      return opener(std::move(settings));
    }
  }
  return support::fail("unknown backend");
}

std::shared_ptr<Backend> make(Kind kind) {
  auto backend = open(kind);
  return backend ? std::move(*backend) : nullptr;
}

support::Result<std::shared_ptr<Backend>> at_start(Settings settings) {
  const auto requested = environment(std::string(variable).c_str());
  const bool display = environment("DISPLAY") || environment("WAYLAND_DISPLAY");
  const auto kind = TRY(choose(requested, display));
  auto backend = open(kind, std::move(settings));
  if (backend || requested) return backend;
  std::fprintf(stderr, "%s; running without windows (headless)\n", backend.error().c_str());
  std::fflush(stderr);
  return open(Kind::headless);
}

}  // namespace host::backends
