// libcurl, opened the first time an HTTP client is made rather than at every
// program start: libcurl brings a score of libraries of its own (HTTP/2, IDN,
// SSH, LDAP, Kerberos, ...) whose loading costs every process milliseconds of
// CPU and hundreds of page faults, and most of our processes never make an
// HTTP request. No program lists libcurl as a dependency; the client calls it
// through the function table here, resolved when the library is opened.
//
// <curl/curl.h> still gives the types and constants, and each pointer is typed
// from the real declaration, so a call with the wrong signature cannot compile.
#pragma once

#include <curl/curl.h>

#include <string>

#include "support/result.hpp"

namespace support::http {

// Every libcurl function the HTTP client calls, by its name without "curl_".
// clang-format off
#define ORVELLA_CURL_FUNCTIONS(X)                                                                           \
  X(global_init)                                                                                            \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror) \
  X(multi_init) X(multi_cleanup) X(multi_setopt) X(multi_add_handle) X(multi_remove_handle)                \
  X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read)                                        \
  X(share_init) X(share_cleanup) X(share_setopt)                                                           \
  X(slist_append) X(slist_free_all)
// clang-format on

struct CurlLibrary {
  // The library the client loads.
  static constexpr const char* file_name = "libcurl.so.4";

#define ORVELLA_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  ORVELLA_CURL_FUNCTIONS(ORVELLA_CURL_MEMBER)
#undef ORVELLA_CURL_MEMBER

  // libcurl, opened and set up (curl_global_init) on the first call and kept
  // to the end of the process; every later call, from any thread, gives the
  // first call's outcome.
  static Result<const CurlLibrary*> loaded();

  // Opens `file_name` and resolves every function from it, afresh on each
  // call; the error names the library and says why it could not be used. A
  // library that resolves stays open.
  static Result<CurlLibrary> open(const std::string& file_name);
};

}  // namespace support::http
