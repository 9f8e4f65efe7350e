/*
 * Three nested tests decide whether an address belongs to the application: app_page calls
 * app_origin, which calls front_end, and each outer test only narrows the answer of the inner one.
 */
#include "src/config/own_pages.hpp"

#include <string>

#include <boost/url/parse.hpp>

#include "src/config/acl.hpp"
#include "src/config/context.hpp"

namespace own_pages {

bool front_end(std::string_view url) {
  const auto& source = context::generated_source();
  // The last field depends on the build: the development server's URL in a development build,
  // otherwise the asset origin.
  const acl::LocalRule rule{std::string(context::asset_scheme), std::string(context::asset_host),
                            source.development ? std::string(source.dev_url) : context::asset_origin()};
  return acl::is_local(rule, url);
}

bool app_origin(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->has_userinfo() || parsed->has_port()) return false;
  return front_end(url);
}

bool app_page(std::string_view url, std::string_view path) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_path() != path || parsed->has_query() || parsed->has_fragment()) return false;
  return app_origin(url);
}

}  // namespace own_pages
