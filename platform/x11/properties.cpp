/*
 * List and text reads all go through read_property, which makes one XGetWindowProperty request,
 * checks the answer's type and format, and lends the bytes to a callback. The list readers narrow
 * items32 to one atom type, and the text readers split what they get at its NULs. has_property
 * makes its own request, since it needs the type and no data. A failed request and an absent
 * property look the same to callers: empty, none or false.
 */
#include "platform/x11/properties.hpp"

#include <algorithm>
#include <string>

// Xlib's macros (Status, None, Bool) come last and stay in this source: it
// builds outside the unity batches.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform::x11 {

namespace {

// One property read: the items of `format` (any type when `type` is
// AnyPropertyType), handed to `take` before Xlib's copy is freed.
template <class Take>
void read_property(_XDisplay* display, WindowId window, AtomId property, AtomId type, int format, long limit,
                   Take&& take) {
  Atom actual = 0;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Success alone proves little: an absent property also returns it, with format 0, and one of
  // another type returns it with no items. `limit` counts 4-byte units of the property, whatever
  // its format.
  if (XGetWindowProperty(display, window, property, 0, limit, False, type, &actual, &actual_format, &count, &after,
                         &data) == Success &&
      data != nullptr && actual_format == format && (type == AnyPropertyType || actual == type))
    take(data, count);
  if (data != nullptr) XFree(data);
}

}  // namespace

AtomId atom(_XDisplay* display, std::string_view name) {
  return XInternAtom(display, std::string(name).c_str(), False);
}

std::vector<unsigned long> items32(_XDisplay* display, WindowId window, AtomId property, AtomId type, long limit) {
  std::vector<unsigned long> out;
  read_property(display, window, property, type, 32, limit, [&](const unsigned char* data, unsigned long count) {
    // Xlib hands out format-32 items as C longs, 8 bytes each on 64-bit Linux, so a cast to a
    // 32-bit type would misread them. They are copied because the buffer is freed once this
    // callback returns.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  });
  return out;
}

std::vector<AtomId> atoms(_XDisplay* display, WindowId window, AtomId property, long limit) {
  return items32(display, window, property, XA_ATOM, limit);
}

std::vector<WindowId> windows(_XDisplay* display, WindowId window, AtomId property, long limit) {
  return items32(display, window, property, XA_WINDOW, limit);
}

std::vector<unsigned long> cardinals(_XDisplay* display, WindowId window, AtomId property, long limit) {
  return items32(display, window, property, XA_CARDINAL, limit);
}

std::optional<WindowId> first_window(_XDisplay* display, WindowId window, AtomId property) {
  const auto items = windows(display, window, property, 1);
  if (items.empty()) return std::nullopt;
  return items.front();
}

std::optional<unsigned long> first_cardinal(_XDisplay* display, WindowId window, AtomId property) {
  const auto items = cardinals(display, window, property, 1);
  if (items.empty()) return std::nullopt;
  return items.front();
}

std::vector<std::string> split_strings(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    // With no NUL left, find gives npos, which must be cut to the size: npos + 1 would wrap to 0,
    // remove nothing and loop forever. For "a\0b", end is 1 and two bytes go, leaving "b"; then
    // end is 1 again and the clamp below removes just one.
    const auto end = std::min(rest.find('\0'), rest.size());
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

std::vector<std::string> strings(_XDisplay* display, WindowId window, AtomId property) {
  std::vector<std::string> out;
  // The request's length is in 4-byte units, so 4096 / 4 = 1024 units. Longer text is cut there,
  // possibly inside a UTF-8 character.
  read_property(display, window, property, AnyPropertyType, 8, kTextByteLimit / 4,
                [&](const unsigned char* data, unsigned long count) {
                  out = split_strings(std::string_view(reinterpret_cast<const char*>(data), count));
                });
  return out;
}

std::optional<std::string> text(_XDisplay* display, WindowId window, AtomId property) {
  auto parts = strings(display, window, property);
  if (parts.empty() || parts.front().empty()) return std::nullopt;
  return std::move(parts.front());
}

bool has_property(_XDisplay* display, WindowId window, AtomId property) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asking for length 0 still reports the type, which is None (0) only for an absent property; one
  // that exists but is empty counts as found.
  const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actual, &format,
                                        &count, &after, &data) == Success &&
                     actual != 0;
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace platform::x11
