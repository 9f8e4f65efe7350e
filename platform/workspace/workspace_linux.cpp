#include "platform/workspace/workspace_linux.hpp"

#include <gio-unix-2.0/gio/gdesktopappinfo.h>  // the unix part of GIO, not on the gio-2.0 include path
#include <gio/gio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/tools/tools.hpp"

namespace platform::workspace {

namespace {

struct GObjectFree {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

struct GFreeText {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeText>;

// The content type of the file: from the file itself when it exists, otherwise
// guessed from its name.
std::string content_type(const std::string& file) {
  GPtr<GFile> handle(g_file_new_for_path(file.c_str()));
  GPtr<GFileInfo> info(g_file_query_info(handle.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                         G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (info) {
    if (const char* type = g_file_info_get_content_type(info.get())) return type;
  }
  GText guessed(g_content_type_guess(file.c_str(), nullptr, 0, nullptr));
  return guessed ? guessed.get() : "application/octet-stream";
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
  GPtr<GAppInfo> app(g_app_info_get_default_for_type(type.c_str(), FALSE));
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

std::optional<std::string> LinuxWorkspace::icon_png(const std::string&, int) {
  // Drawing a themed icon at a given size needs an image library that this
  // build does not link; the listing shows such an application without icon.
  return std::nullopt;
}

support::Status LinuxWorkspace::open(const std::string& path, const std::optional<std::string>& application) {
  // An absolute location never reads as an option of the opener.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return support::fail(ec.message());
  if (!application) return tools::spawn_detached({gio_, {"open", absolute.string()}});

  // The name is a desktop id; one that names no application is not the caller's
  // error, exactly as an opener that later fails to find it would not be.
  if (application->empty() || application->find('/') != std::string::npos ||
      application->find('\0') != std::string::npos)
    return support::ok();
  GPtr<GDesktopAppInfo> app(g_desktop_app_info_new((*application + ".desktop").c_str()));
  if (!app) return support::ok();
  const char* entry = g_desktop_app_info_get_filename(app.get());
  if (!entry) return support::ok();
  return tools::spawn_detached({gio_, {"launch", entry, absolute.string()}});
}

support::Status LinuxWorkspace::reveal(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return support::fail(std::strerror(errno));
  const std::string canonical(resolved);
  ::free(resolved);

  GText uri(g_filename_to_uri(canonical.c_str(), nullptr, nullptr));
  if (uri) {
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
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
  return tools::spawn_detached({gio_, {"open", std::filesystem::path(canonical).parent_path().string()}});
}

}  // namespace platform::workspace
