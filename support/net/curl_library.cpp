/*
 * Loads libcurl at run time into a table of function pointers, handed out only when every name
 * resolves, and shares one initialised table across the process.
 */
#include "support/net/curl_library.hpp"

#include <dlfcn.h>

#include "support/shared_library.hpp"

namespace support::http {

Result<CurlLibrary> CurlLibrary::open(const std::string& file_name) {
  const std::string needed = "the HTTP client needs " + file_name;
  auto library = shared_library::open(file_name);
  if (!library) return fail(needed + ", which could not be loaded: " + library.error());
  CurlLibrary curl;
  shared_library::Lookup lookup(*library);
// For easy_init this gives lookup(curl.easy_init, "curl_easy_init"), so member and symbol names
// cannot drift apart.
#define ORVELLA_CURL_RESOLVE(name) lookup(curl.name, "curl_" #name);
  ORVELLA_CURL_FUNCTIONS(ORVELLA_CURL_RESOLVE)
#undef ORVELLA_CURL_RESOLVE
  if (!lookup.missing().empty()) {
    // The partly filled table is dropped here too, so no pointer into the closed library reaches
    // the caller.
    dlclose(*library);
    return fail(needed + ", which lacks " + lookup.missing());
  }
  return curl;
}

Result<const CurlLibrary*> CurlLibrary::loaded() {
  // Never destroyed: a client's worker threads can outlive static destruction.
  static const auto* const library = new Result<CurlLibrary>([]() -> Result<CurlLibrary> {
    // A failure here leaves only the lambda, so the static keeps the error and the open is not
    // retried.
    auto curl = TRY(open(file_name));
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("the HTTP client could not be initialised");
    return curl;
  }());
  if (!*library) return std::unexpected(library->error());
  return &**library;
}

}  // namespace support::http
