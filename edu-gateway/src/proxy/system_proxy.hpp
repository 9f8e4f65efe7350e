// Which network route the system would take to a few outside destinations:
// direct, or through an HTTP proxy. The gateway answers the local service's
// question with it; the settings come from a resolver of the platform's kind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "edu-gateway/src/origin.hpp"

namespace edu_gateway::system_proxy {

// The answer of a resolution: direct, or through the proxy at `proxy`.
struct Decision {
  std::optional<std::string> proxy;  // none: direct
  static Decision direct() { return {}; }
  static Decision via(std::string url) { return Decision{std::move(url)}; }
  bool is_direct() const { return !proxy.has_value(); }
  bool operator==(const Decision&) const = default;
};

enum class Error { Unavailable, Timeout, Unsupported, Busy };

using Resolution = std::expected<Decision, Error>;

// The two hosts of the outside coding-plan service that are answered for
// (lower case); settings whose values come with that service.
struct Destinations {
  std::string api_host;
  std::string sign_in_host;
};

// Whether the gateway answers for this destination.
bool allowed(const Url& url, const Destinations& destinations);

// Whether `host` bypasses proxies by a no_proxy-style list.
bool environment_bypass(std::string_view list, std::string_view host);

// `pattern` with "*" for any run of characters against `host`, ignoring ASCII case.
bool wildcard(std::string_view pattern, std::string_view host);

// A proxy URL in its normalised form ("http://host:port/"), or Unsupported.
std::expected<std::string, Error> normalize_proxy(std::string_view text);

// The bypass list of the environment: "no_proxy" when set and not blank, else
// "NO_PROXY" when set, else empty. Read afresh at every call.
std::string environment_bypass_list();

// The system's proxy settings as a map of the five names "HTTPSEnable",
// "HTTPSProxy", "HTTPSPort", "ExceptionsList" and "ExcludeSimpleHostnames".
namespace macos {
using Value = std::variant<std::int64_t, std::string, std::vector<std::string>>;
using Settings = std::map<std::string, Value>;

Resolution decide(const Settings& settings, std::string_view host);
}  // namespace macos

// The resolver behind the system-proxy route. `resolve` may be called from many
// requests at once; `done` may be called on any thread, exactly once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual const Destinations& destinations() const = 0;
  virtual void resolve(const Url& url, std::function<void(Resolution)> done) = 0;
};

}  // namespace edu_gateway::system_proxy
