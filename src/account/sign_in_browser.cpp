#include "src/account/sign_in_browser.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "host/app.hpp"
#include "src/account_store/account_services.hpp"
#include "src/account/oauth_loopback.hpp"
#include "support/ascii.hpp"

namespace sign_in_browser {

namespace {

std::string effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return std::string(u.port());
  const auto scheme = support::ascii::lowered(u.scheme());
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

}  // namespace

bool allowed(std::string_view origin, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  auto home = boost::urls::parse_uri(origin);
  if (!parsed || !home) return false;
  const auto& u = *parsed;
  if (u.has_fragment() || !u.has_authority()) return false;
  if (u.has_userinfo() && (!u.encoded_user().empty() || u.has_password())) return false;
  if (u.encoded_path() != kAuthorizePath) return false;
  return support::ascii::iequals(u.scheme(), home->scheme()) &&
         support::ascii::iequals(u.encoded_host(), home->encoded_host()) && effective_port(u) == effective_port(*home);
}

support::Status open(host::App& app, const std::string& url) {
  auto services = account_services::of(app);
  if (!services) return support::fail(std::string(kOpenFailed) + services.error());
  if (!(*services)->browser) return support::fail(std::string(kOpenFailed) + "no browser opener");
  auto opened = (*services)->browser->open(url);
  if (!opened) return support::fail(std::string(kOpenFailed) + opened.error());
  return support::ok();
}

runtime::Task<support::Status> open_sign_in_browser(host::App& app, std::string url) {
  auto services = account_services::of(app);
  if (!services || !allowed((*services)->origin, url)) co_return support::fail(std::string(kInvalidUrl));
  boost::urls::url address(url);
  address.params().erase(license::kAttemptParameter);
  if (auto value = license::current_attempt_value())
    address.params().append({license::kAttemptParameter, value->expose()});
  std::string target(address.buffer());
  auto shared = app.shared_from_this();
  std::optional<support::Status> opened;
  try {
    auto job = runtime::blocking([shared, target] { return open(*shared, target); });
    opened.emplace(co_await std::move(job));
  } catch (const std::exception&) {
    opened.reset();
  }
  if (!opened) co_return support::fail(std::string(kInterrupted));
  co_return std::move(*opened);
}

}  // namespace sign_in_browser
