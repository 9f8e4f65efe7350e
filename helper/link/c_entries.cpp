#include "helper/link/c_entries.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "support/helper_protocol.hpp"
#include "support/json.hpp"

namespace computer_use_helper::c_entries {

using Json = nlohmann::json;

namespace {

// Capture requests are small flat objects; the bound only keeps a hostile
// text cheap.
constexpr std::size_t kCaptureRequestDepth = 16;
constexpr std::size_t kCaptureRequestBytes = 1 << 20;
// A "preview.request" payload is three levels deep.
constexpr std::size_t kPreviewEntryDepth = 64;

std::mutex bound_lock;
Bound bound_objects;

Bound entry_bound() {
  std::lock_guard hold(bound_lock);
  return bound_objects;
}

// The JSON object a text holds, or nothing.
std::optional<Json> entry_object(const char* text, std::size_t max_bytes, std::size_t max_depth) {
  if (text == nullptr) return std::nullopt;
  auto decoded = support::json::parse_strict(text, {.max_bytes = max_bytes, .max_depth = max_depth});
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return std::move(*decoded);
}

// The value as a malloc'd text, or null when it cannot be encoded (text that
// is not UTF-8 is replaced when `replace`).
char* entry_text(const Json& value, bool replace = false) {
  std::string text;
  try {
    text = replace ? value.dump(-1, ' ', false, Json::error_handler_t::replace) : value.dump();
  } catch (const Json::exception&) {
    return nullptr;
  }
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size() + 1);
  return out;
}

}  // namespace

void bind(Bound objects) {
  std::lock_guard hold(bound_lock);
  bound_objects = objects;
}

}  // namespace computer_use_helper::c_entries

namespace entries = computer_use_helper::c_entries;

// Nothing in the program calls the entries: they are kept through the
// linker's removal of unused sections.

extern "C" [[gnu::used, gnu::retain]] char* ov_computer_capture(const char* request) {
  const auto decoded = entries::entry_object(request, entries::kCaptureRequestBytes, entries::kCaptureRequestDepth);
  if (!decoded) return nullptr;
  return entries::entry_text(entries::entry_bound().capture->request(*decoded));
}

extern "C" [[gnu::used, gnu::retain]] char* ov_computer_preview_capture(const char* request) {
  return ov_computer_capture(request);
}

extern "C" [[gnu::used, gnu::retain]] void ov_computer_capture_free(char* text) { std::free(text); }

extern "C" [[gnu::used, gnu::retain]] void ov_computer_capture_picker_configure(const char* configuration) {
  const auto decoded =
      entries::entry_object(configuration, entries::kCaptureRequestBytes, entries::kCaptureRequestDepth);
  if (decoded) entries::entry_bound().capture->configure_picker(*decoded);
}

extern "C" [[gnu::used, gnu::retain]] void ov_computer_action_indicator_show(std::int32_t pid, std::uint32_t window,
                                                                             double point_x, double point_y,
                                                                             double bounds_x, double bounds_y,
                                                                             double bounds_width, double bounds_height,
                                                                             std::uint64_t epoch) {
  entries::entry_bound().marker->show(
      {pid, window, point_x, point_y, bounds_x, bounds_y, bounds_width, bounds_height, epoch});
}

extern "C" [[gnu::used, gnu::retain]] void ov_computer_action_indicator_hide() {
  entries::entry_bound().marker->hide();
}

extern "C" [[gnu::used, gnu::retain]] char* ov_computer_preview_window(const char* json) {
  const auto payload =
      entries::entry_object(json, support::helper_protocol::kHelperMessageLimit, entries::kPreviewEntryDepth);
  if (!payload) return nullptr;
  const auto events = entries::entry_bound().previews->request(*payload);
  if (!events) return nullptr;
  return entries::entry_text(*events, true);
}
