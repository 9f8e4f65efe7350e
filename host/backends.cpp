#include "host/backends.hpp"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

bool provide(Kind kind, Opener opener) {
  opener_of(kind) = opener;
  return true;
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
    case Kind::webkitgtk:
      if (const auto opener = opener_of(kind)) return opener(std::move(settings));
      return support::fail(
          fmt::format("{}=\"webkitgtk\": this program was built without the webkitgtk backend (real windows); "
                      "use \"headless\"",
                      variable));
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
