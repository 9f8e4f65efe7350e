// The one way this program holds GLib references and reads GLib's errors.
//
// `Object<T>` holds one GObject reference (given back with g_object_unref);
// `Owned<T, free>` holds anything else GLib hands out with a free function of
// its own (`Text`, `Error`, `Variant`). Both are move-only and give back what
// they hold when they end; an empty holder gives back nothing.
//
// `status` reads a GError as the value errors of this program are: it takes
// the error (frees it) and answers success when there is none.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string_view>

#include "support/result.hpp"

namespace platform::glib {

// Calls `free` on what the holder holds.
template <auto free>
struct Free {
  template <class T>
  void operator()(T* held) const {
    free(held);
  }
};

template <class T, auto free>
using Owned = std::unique_ptr<T, Free<free>>;

template <class T>
using Object = Owned<T, g_object_unref>;

using Text = Owned<char, g_free>;
using Error = Owned<GError, g_error_free>;
using Variant = Owned<GVariant, g_variant_unref>;

// Success when `error` is null; else `what` followed by ": " and GLib's
// message (`what` alone when GLib gave none or an empty one). Frees `error`.
support::Status status(GError* error, std::string_view what);

}  // namespace platform::glib
