// A shared library opened when first needed rather than linked: opened with
// every symbol bound at once, then each function looked up by name into its
// typed pointer; the first one missing is told with the loader's reason.
//
//   void* library = TRY(support::shared_library::open("libpulse.so.0"));
//   support::shared_library::Lookup lookup(library);
//   lookup(functions.pa_context_new, "pa_context_new");
//   if (!lookup.missing().empty()) ...  // "pa_context_new: <the loader's reason>"
#pragma once

#include <dlfcn.h>

#include <bit>
#include <string>
#include <type_traits>

#include "support/result.hpp"

namespace support::shared_library {

// dlerror()'s text for the loader's last failure.
inline std::string loader_error() {
  const char* text = ::dlerror();
  return text ? text : "no reason given";
}

// Opens `file` (RTLD_NOW | RTLD_LOCAL): its handle, or the loader's reason.
inline Result<void*> open(const std::string& file) {
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(loader_error());
  return library;
}

// Looks functions up in an opened library in turn; after the first one
// missing it looks up no more.
class Lookup {
 public:
  explicit Lookup(void* library) : library_(library) {}

  template <class F>
  requires std::is_pointer_v<F>
  void operator()(F& function, const char* name) {
    if (!missing_.empty()) return;
    ::dlerror();
    function = std::bit_cast<F>(::dlsym(library_, name));
    if (!function) missing_ = std::string(name) + ": " + loader_error();
  }

  // The first function the library lacks, with the loader's reason; empty
  // while every one was found.
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

}  // namespace support::shared_library
