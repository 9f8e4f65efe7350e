// Which page addresses are the application's own, as the caller column of a
// command's row reads them (`.showing(&own_pages::front_end)`): the two forms
// the commands' rules have.
#pragma once

#include <string_view>

namespace own_pages {

// The application's front end: a page of the asset scheme and host (any port),
// or, in a development build only, of the development server's origin.
bool front_end(std::string_view url);

// A page of the application's origin: "orvella://localhost", or
// "http(s)://orvella.localhost" (the form some web views give it), with
// neither a user nor a port; scheme and host in any case.
bool app_origin(std::string_view url);

}  // namespace own_pages
