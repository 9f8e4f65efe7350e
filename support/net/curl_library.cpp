#include "support/net/curl_library.hpp"

#include <dlfcn.h>

#include <bit>
#include <type_traits>

namespace support::http {

namespace {

// dlerror()'s text for the last failure.
std::string loader_error() {
  const char* text = dlerror();
  return text ? text : "no reason given";
}

}  // namespace

Result<CurlLibrary> CurlLibrary::open(const std::string& file_name) {
  const std::string needed = "the HTTP client needs " + file_name;
  void* library = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(needed + ", which could not be loaded: " + loader_error());
  CurlLibrary curl;
  std::string missing;  // the first function the library lacks, with dlerror()'s text
  auto resolve = [&](const char* symbol, auto& function) {
    if (!missing.empty()) return;
    dlerror();
    function = std::bit_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, symbol));
    if (!function) missing = std::string(symbol) + ": " + loader_error();
  };
#define ORVELLA_CURL_RESOLVE(name) resolve("curl_" #name, curl.name);
  ORVELLA_CURL_FUNCTIONS(ORVELLA_CURL_RESOLVE)
#undef ORVELLA_CURL_RESOLVE
  if (!missing.empty()) {
    dlclose(library);
    return fail(needed + ", which lacks " + missing);
  }
  return curl;
}

Result<const CurlLibrary*> CurlLibrary::loaded() {
  // Never destroyed: a client's worker threads can outlive static destruction.
  static const auto* const library = new Result<CurlLibrary>([]() -> Result<CurlLibrary> {
    auto curl = TRY(open(file_name));
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("the HTTP client could not be initialised");
    return curl;
  }());
  if (!*library) return std::unexpected(library->error());
  return &**library;
}

}  // namespace support::http
