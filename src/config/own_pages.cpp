#include "src/config/own_pages.hpp"

#include <string>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

#include "src/config/acl.hpp"
#include "src/config/context.hpp"

namespace own_pages {

bool front_end(std::string_view url) {
  const auto& source = context::generated_source();
  const acl::LocalRule rule{std::string(context::asset_scheme), std::string(context::asset_host),
                            source.development ? std::string(source.dev_url) : context::asset_origin()};
  return acl::is_local(rule, url);
}

bool app_origin(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->has_userinfo() || parsed->has_port()) return false;
  using boost::urls::grammar::ci_is_equal;
  const auto scheme = parsed->scheme();
  const auto host = parsed->encoded_host();
  if (ci_is_equal(scheme, context::asset_scheme)) return ci_is_equal(host, context::asset_host);
  const std::string web_host = std::string(context::asset_scheme) + "." + std::string(context::asset_host);
  return (ci_is_equal(scheme, std::string_view("http")) || ci_is_equal(scheme, std::string_view("https"))) &&
         ci_is_equal(host, web_host);
}

}  // namespace own_pages
