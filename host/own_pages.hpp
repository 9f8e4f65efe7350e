// The application's own pages, as the configuration knows them. Only their
// documents are given the invocation key, may send events and open channels,
// and receive the application's events; a page that left them for another
// origin (a link, a redirect) loses all of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct OwnPages {
  // Their origins as a page's location shows them: "scheme://host", with
  // ":port" when the port is not the scheme's default. The documents of these
  // origins, and no others, are given the invocation key.
  std::vector<std::string> origins = {};
  // Whether the page at an address is one of them (the configuration's rule).
  std::function<bool(std::string_view url)> contains = {};
};

// Whether `url` is one of `pages`; while none are named (null), every page is.
inline bool is_own(const std::shared_ptr<const OwnPages>& pages, std::string_view url) {
  return !pages || (pages->contains && pages->contains(url));
}

}  // namespace host
