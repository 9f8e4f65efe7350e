// Which page addresses are the application's own, as the caller column of a
// command's row reads them (`.showing(&own_pages::front_end)`): the two forms
// the commands' rules have.
#pragma once

#include <string_view>

namespace own_pages {

// The application's front end: a page of the asset scheme and host (any port),
// or, in a development build only, of the development server's origin. This is
// the access table's own rule for a local page.
bool front_end(std::string_view url);

// A page of the application's origin: one that front_end admits, written with
// neither user information (not even an empty "@") nor a port. Every check
// that asks for "the application's own page" beyond the access table (the
// main window's callers, Computer Use's calling window, the pet's pages and
// the pet window's navigation filter, the window material) asks this one
// rule, so none of them admits a page the access table would treat as remote.
bool app_origin(std::string_view url);

// Exactly the page at `path` of the application's origin (app_origin): the
// path compared byte for byte, with no query (not even an empty "?") and no
// fragment (not even an empty "#"). The pet window's own page is one.
bool app_page(std::string_view url, std::string_view path);

}  // namespace own_pages
