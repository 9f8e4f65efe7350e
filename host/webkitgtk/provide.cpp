// Linking this backend's library makes it one that host::backends::open starts.
#include "host/backends.hpp"
#include "host/webkitgtk/backend.hpp"

namespace host::webkitgtk {
namespace {

support::Result<std::shared_ptr<host::Backend>> open_backend(backends::Settings settings) {
  auto backend = Backend::open(Options{std::move(settings.data_dir), std::move(settings.cache_dir)});
  if (!backend) return std::unexpected(std::move(backend).error());
  return std::shared_ptr<host::Backend>(std::move(*backend));
}

[[maybe_unused]] const bool provided = backends::provide(backends::Kind::webkitgtk, &open_backend);

}  // namespace
}  // namespace host::webkitgtk
