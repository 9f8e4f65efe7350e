// Typed reads of X window properties, each one request with a bound on what
// it reads; absent, of another type or format, or on a window that is gone,
// a property reads as nothing. The caller runs them inside an ErrorSection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/connection.hpp"

namespace platform::x11 {

// The default bound of a list property, in items.
inline constexpr long kListItemLimit = 65536;
// The bound of a text property, in bytes.
inline constexpr long kTextByteLimit = 4096;

// The atom of `name`, made when the server has none yet.
AtomId atom(_XDisplay* display, std::string_view name);

// A format-32 property of `type` (Xlib's unsigned longs), at most `limit` items.
std::vector<unsigned long> items32(_XDisplay* display, WindowId window, AtomId property, AtomId type,
                                   long limit = kListItemLimit);
// The same for the types ATOM, WINDOW and CARDINAL.
std::vector<AtomId> atoms(_XDisplay* display, WindowId window, AtomId property, long limit = kListItemLimit);
std::vector<WindowId> windows(_XDisplay* display, WindowId window, AtomId property, long limit = kListItemLimit);
std::vector<unsigned long> cardinals(_XDisplay* display, WindowId window, AtomId property, long limit = kListItemLimit);
// The first item of those, none when the property has none.
std::optional<WindowId> first_window(_XDisplay* display, WindowId window, AtomId property);
std::optional<unsigned long> first_cardinal(_XDisplay* display, WindowId window, AtomId property);

// A format-8 text property of any type (STRING, UTF8_STRING, …), at most
// kTextByteLimit bytes, split at its NUL bytes: "a\0b\0" is {"a", "b"} (a
// closing NUL starts no empty part), "\0b" is {"", "b"}.
std::vector<std::string> strings(_XDisplay* display, WindowId window, AtomId property);
// Text read otherwise (XCB), split the same way.
std::vector<std::string> split_strings(std::string_view text);
// Its first part, none when that is empty or the property is absent.
std::optional<std::string> text(_XDisplay* display, WindowId window, AtomId property);

// Whether `window` has `property` at all, of any type.
bool has_property(_XDisplay* display, WindowId window, AtomId property);

}  // namespace platform::x11
