#include "platform/workspace/workspace_linux.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio-unix-2.0/gio/gdesktopappinfo.h>  // the unix part of GIO, not on the gio-2.0 include path
#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/glib/glib.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/png.hpp"

namespace platform::workspace {

namespace {

// The content type of the file: from the file itself when it exists, otherwise
// guessed from its name.
std::string content_type(const std::string& file) {
  glib::Object<GFile> handle(g_file_new_for_path(file.c_str()));
  glib::Object<GFileInfo> info(g_file_query_info(handle.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                         nullptr, nullptr));
  if (info) {
    if (const char* type = g_file_info_get_content_type(info.get())) return type;
  }
  glib::Text guessed(g_content_type_guess(file.c_str(), nullptr, 0, nullptr));
  return guessed ? guessed.get() : "application/octet-stream";
}

// ---- icons ----------------------------------------------------------------------
// A desktop entry names its icon by a theme name (or by a file). The name is
// looked up the way freedesktop icon themes fall back when a desktop's own
// theme lacks it: in the "hicolor" theme of every data folder, then in the
// "pixmaps" folders.

namespace fs = std::filesystem;

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/')
    out.emplace_back(data_home);
  else if (home && *home == '/')
    out.push_back(fs::path(home) / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto dir = list.substr(0, colon);
    if (dir.starts_with('/')) out.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The pixel size of a theme folder named "48x48" or "48x48@2"; none for others.
std::optional<int> folder_size(std::string_view name) {
  int width = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), width);
  if (ec != std::errc() || end == name.data() || width <= 0) return std::nullopt;
  const std::string_view rest(end, name.data() + name.size() - end);
  if (!rest.starts_with("x")) return std::nullopt;
  const auto at = rest.find('@');
  const int scale = at == std::string_view::npos ? 1 : std::atoi(std::string(rest.substr(at + 1)).c_str());
  return scale > 0 ? width * scale : width;
}

// The files that could be the icon `name`, best first for `pixels`: the
// smallest drawn at or above that size, then scalable ones, then the largest
// below it, then the pixmaps folders.
std::vector<fs::path> icon_candidates(std::string_view name, int pixels) {
  constexpr std::string_view extensions[] = {".png", ".svg", ".xpm"};
  constexpr int scalable = std::numeric_limits<int>::max();
  struct Found {
    int rank;  // lower is better
    fs::path path;
  };
  std::vector<Found> found;
  std::vector<fs::path> pixmaps;
  const auto roots = data_dirs();
  std::vector<fs::path> themes;
  if (const char* home = std::getenv("HOME"); home && *home == '/') themes.push_back(fs::path(home) / ".icons/hicolor");
  for (const auto& root : roots) themes.push_back(root / "icons/hicolor");
  const auto is_file = [](const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
  };
  for (const auto& theme : themes) {
    std::error_code theme_ec;
    for (fs::directory_iterator size_dir(theme, theme_ec), end; !theme_ec && size_dir != end;
         size_dir.increment(theme_ec)) {
      const auto folder = size_dir->path().filename().string();
      const auto size = folder == "scalable" ? std::optional<int>(scalable) : folder_size(folder);
      if (!size) continue;
      std::error_code size_ec;
      for (fs::directory_iterator context(size_dir->path(), size_ec), stop; !size_ec && context != stop;
           context.increment(size_ec)) {
        for (const auto extension : extensions) {
          auto file = context->path() / (std::string(name) + std::string(extension));
          if (!is_file(file)) continue;
          const int rank = *size == scalable ? 1'000'000 : *size >= pixels ? *size : 2'000'000 - *size;
          found.push_back({rank, std::move(file)});
        }
      }
    }
  }
  for (const auto& root : roots) {
    for (const auto extension : extensions) {
      auto file = root / "pixmaps" / (std::string(name) + std::string(extension));
      if (is_file(file)) pixmaps.push_back(std::move(file));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rank < b.rank; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.path));
  for (auto& p : pixmaps) out.push_back(std::move(p));
  return out;
}

// An icon file larger than this is not drawn.
constexpr std::size_t kMaxIconFile = 4u << 20;

// An icon image declaring more pixels than this is not decoded: a small file
// may declare a huge image (a 1.5 MB PNG decodes to 20000 × 20000), and the
// decoders allocate the whole of it before scaling it down.
constexpr std::uint64_t kMaxIconPixels = 2048ull * 2048;

bool acceptable_size(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= kMaxIconPixels;
}

// The loader of an image file's format, told by its extension: the file
// manager's type sniffing is not needed, nor trusted with what a name promises.
const char* image_type(const fs::path& file) {
  const std::string extension = support::ascii::lowered(file.extension().string());
  if (extension == ".png") return "png";
  if (extension == ".svg") return "svg";
  if (extension == ".xpm") return "xpm";
  if (extension == ".jpg" || extension == ".jpeg") return "jpeg";
  if (extension == ".ico") return "ico";
  if (extension == ".bmp") return "bmp";
  if (extension == ".gif") return "gif";
  return nullptr;
}

// The width and height of an XPM image: the first two numbers of its first
// string ("<width> <height> <colours> <characters per pixel>"). Its loader
// decodes the whole image before it tells the size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> xpm_size(std::string_view bytes) {
  const auto open = bytes.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto quote = bytes.find('"', open);
  if (quote == std::string_view::npos) return std::nullopt;
  const auto end = bytes.find('"', quote + 1);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view values = bytes.substr(quote + 1, end - quote - 1);
  std::uint64_t size[2] = {};
  const char* at = values.data();
  const char* stop = values.data() + values.size();
  for (auto& value : size) {
    while (at != stop && (*at == ' ' || *at == '\t')) ++at;
    const auto [next, ec] = std::from_chars(at, stop, value);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  return std::pair{size[0], size[1]};
}

// Whether the size an image's header declares may be decoded, where the
// header is read before any decoder sees the bytes (PNG, XPM); the other
// formats are stopped by the loader's size-prepared signal.
bool declared_size_acceptable(std::string_view type, std::string_view bytes) {
  if (type == "png") {
    const auto size = support::png::size_field(bytes);
    return size && acceptable_size(size->width, size->height);
  }
  if (type == "xpm") {
    const auto size = xpm_size(bytes);
    return size && acceptable_size(size->first, size->second);
  }
  return true;
}

// Refuses an image whose decoder has just read a size past the limit: the
// loader is told to make nothing (a size of 0 × 0 stops it before it
// allocates), and the refusal is noted for the caller.
void refuse_large(GdkPixbufLoader* loader, gint width, gint height, gpointer refused) {
  if (acceptable_size(width > 0 ? static_cast<std::uint64_t>(width) : 0,
                      height > 0 ? static_cast<std::uint64_t>(height) : 0))
    return;
  *static_cast<bool*>(refused) = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The image bytes of type `type` drawn into `pixels` × `pixels` with an alpha
// channel, as PNG; none when they cannot be drawn or declare an image of more
// than kMaxIconPixels pixels.
std::optional<std::string> drawn_png(const char* type, std::string_view bytes, int pixels) {
  if (bytes.empty() || !declared_size_acceptable(type, bytes)) return std::nullopt;
  glib::Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, nullptr));
  if (!loader) return std::nullopt;  // this system draws no such images
  bool refused = false;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(refuse_large), &refused);
  gdk_pixbuf_loader_set_size(loader.get(), pixels, pixels);
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);  // always closed, even after a failed write
  GdkPixbuf* loaded = written && closed && !refused ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!loaded) return std::nullopt;
  glib::Object<GdkPixbuf> drawn(GDK_PIXBUF(g_object_ref(loaded)));
  if (gdk_pixbuf_get_width(drawn.get()) != pixels || gdk_pixbuf_get_height(drawn.get()) != pixels) {
    drawn.reset(gdk_pixbuf_scale_simple(drawn.get(), pixels, pixels, GDK_INTERP_BILINEAR));
    if (!drawn) return std::nullopt;
  }
  if (!gdk_pixbuf_get_has_alpha(drawn.get())) {
    drawn.reset(gdk_pixbuf_add_alpha(drawn.get(), FALSE, 0, 0, 0));
    if (!drawn) return std::nullopt;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(drawn.get(), &buffer, &size, "png", &error, nullptr);
  const glib::Error failure(error);
  const glib::Text encoded(buffer);
  if (failure || !saved) return std::nullopt;
  return std::string(encoded.get(), size);
}

// The image file drawn into `pixels` × `pixels`, read once through a
// descriptor checked to be a regular file (a link to one is followed, as icon
// themes link their files) and handed to the decoder as bytes.
Workspace::Icon png_at(const fs::path& file, int pixels) {
  Workspace::Icon out;
  out.file = file.string();
  const char* type = image_type(file);
  if (!type) return out;
  auto bytes = support::files::read_small(file, kMaxIconFile, support::files::Links::follow);
  if (!bytes) return out;
  out.identity = bytes->identity;
  out.png = drawn_png(type, bytes->bytes, pixels);
  return out;
}

// The desktop entry at `path`, read once through a descriptor checked to be a
// regular file and handed to GIO as data; none when it cannot be read or shows
// no application.
constexpr std::size_t kMaxEntryFile = 256 * 1024;

glib::Object<GDesktopAppInfo> entry_at(const std::string& path) {
  const auto bytes = support::files::read_small(path, kMaxEntryFile, support::files::Links::follow);
  if (!bytes) return glib::Object<GDesktopAppInfo>(nullptr);
  const glib::Owned<GKeyFile, g_key_file_free> keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), bytes->bytes.data(), bytes->bytes.size(), G_KEY_FILE_NONE, nullptr))
    return glib::Object<GDesktopAppInfo>(nullptr);
  return glib::Object<GDesktopAppInfo>(g_desktop_app_info_new_from_keyfile(keys.get()));
}

// The entry file of the desktop file ID `id` in the first data folder's
// "applications" folder that holds it, a dash of the ID standing for a
// subfolder where no file has the dash (org-example-App.desktop may be
// org/example-App.desktop), as the desktop's own lookup finds it; none when
// no folder has it.
std::optional<fs::path> entry_file(std::string_view id) {
  const std::function<std::optional<fs::path>(const fs::path&, std::string_view)> find =
      [&](const fs::path& folder, std::string_view rest) -> std::optional<fs::path> {
    std::error_code ec;
    if (fs::is_regular_file(folder / rest, ec)) return folder / rest;
    for (auto dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1))
      if (dash > 0 && fs::is_directory(folder / rest.substr(0, dash), ec))
        if (auto found = find(folder / rest.substr(0, dash), rest.substr(dash + 1))) return found;
    return std::nullopt;
  };
  for (const auto& root : data_dirs())
    if (auto found = find(root / "applications", id)) return found;
  return std::nullopt;
}

std::optional<std::string> app_path(GAppInfo* app) {
  if (!app || !G_IS_DESKTOP_APP_INFO(app)) return std::nullopt;
  const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app));
  if (!file) return std::nullopt;
  return std::string(file);
}

}  // namespace

std::optional<std::string> LinuxWorkspace::default_application(const std::string& file) {
  const auto type = content_type(file);
  glib::Object<GAppInfo> app(g_app_info_get_default_for_type(type.c_str(), FALSE));
  return app_path(app.get());
}

std::vector<std::optional<std::string>> LinuxWorkspace::applications(const std::string& file) {
  const auto type = content_type(file);
  std::vector<std::optional<std::string>> out;
  GList* list = g_app_info_get_all_for_type(type.c_str());
  for (GList* it = list; it; it = it->next) out.push_back(app_path(G_APP_INFO(it->data)));
  g_list_free_full(list, g_object_unref);
  return out;
}

std::optional<std::string> LinuxWorkspace::icon_png(const std::string& application, int pixels) {
  return icon(application, pixels).png;
}

Workspace::Icon LinuxWorkspace::icon(const std::string& application, int pixels) {
  if (pixels <= 0) return {};
  const auto app = entry_at(application);
  if (!app) return {};
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(app.get()));  // owned by the entry
  if (!icon) return {};
  if (G_IS_FILE_ICON(icon)) {
    glib::Text file(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
    return file ? png_at(file.get(), pixels) : Icon{};
  }
  if (!G_IS_THEMED_ICON(icon)) return {};
  for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
    // A name is a file name in a theme folder, never a path.
    const std::string_view text(*name);
    if (text.empty() || text.find('/') != std::string_view::npos || text == "." || text == "..") continue;
    for (const auto& file : icon_candidates(text, pixels))
      if (auto drawn = png_at(file, pixels); drawn.png) return drawn;
  }
  return {};
}

support::Status LinuxWorkspace::open(const std::string& path, const std::optional<std::string>& application) {
  // An absolute location never reads as an option of the opener.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return support::fail(ec.message());
  if (!application) return tools_->spawn_detached({gio_, {"open", absolute.string()}});

  // The name is a desktop id; one that names no application is not the caller's
  // error, exactly as an opener that later fails to find it would not be.
  if (application->empty() || application->find('/') != std::string::npos ||
      application->find('\0') != std::string::npos)
    return support::ok();
  const auto entry = entry_file(*application + ".desktop");
  if (!entry || !entry_at(entry->string())) return support::ok();
  return tools_->spawn_detached({gio_, {"launch", entry->string(), absolute.string()}});
}

support::Status LinuxWorkspace::reveal(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return support::fail(std::strerror(errno));
  const std::string canonical(resolved);
  ::free(resolved);

  glib::Text uri(g_filename_to_uri(canonical.c_str(), nullptr, nullptr));
  if (uri) {
    glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&items, "s", uri.get());
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply) {
        g_variant_unref(reply);
        return support::ok();
      }
      g_clear_error(&error);
    }
  }
  // No file manager answered: open the item's folder instead.
  return tools_->spawn_detached({gio_, {"open", std::filesystem::path(canonical).parent_path().string()}});
}

support::Status LinuxWorkspace::launch(const std::string& entry) {
  // Only an absolute entry path: it can never read as an option of the launcher.
  if (!entry.starts_with('/') || entry.find('\0') != std::string::npos)
    return support::fail("a desktop entry is named by its absolute path");
  return tools_->spawn_detached({gio_, {"launch", entry}});
}

}  // namespace platform::workspace
