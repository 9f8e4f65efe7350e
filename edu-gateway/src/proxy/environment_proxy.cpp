#include "edu-gateway/src/proxy/environment_proxy.hpp"

#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace edu_gateway::environment_proxy {

namespace sp = edu_gateway::system_proxy;

struct SystemResolver::Pool {
  boost::asio::thread_pool threads{4};
};

namespace {

class EnvironmentSettings final : public SettingsSource {
 public:
  std::optional<Settings> copy_proxies() override {
    const char* value = std::getenv("https_proxy");
    if (!value || !*value) value = std::getenv("HTTPS_PROXY");
    Settings settings;
    if (!value || !*value) return settings;
    settings["HTTPSEnable"] = std::int64_t{1};
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto url = edu_gateway::Url::parse(text);
    if (!url || url->host().empty()) return settings;  // enabled without a usable proxy: unsupported
    std::string host = url->host();
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    settings["HTTPSProxy"] = host;
    if (auto port = url->effective_port()) settings["HTTPSPort"] = std::int64_t{*port};
    return settings;
  }
};

}  // namespace

std::shared_ptr<SettingsSource> environment_settings() { return std::make_shared<EnvironmentSettings>(); }

SystemResolver::SystemResolver(sp::Destinations destinations, std::shared_ptr<SettingsSource> source)
    : destinations_(std::move(destinations)), source_(std::move(source)), pool_(std::make_unique<Pool>()) {}

SystemResolver::~SystemResolver() { pool_->threads.join(); }

void SystemResolver::resolve(const edu_gateway::Url& url, std::function<void(sp::Resolution)> done) {
  if (!sp::allowed(url, destinations_)) {
    done(std::unexpected(sp::Error::Unsupported));
    return;
  }
  boost::asio::post(pool_->threads, [url, source = source_, done = std::move(done)] {
    sp::Resolution result = std::unexpected(sp::Error::Unavailable);
    try {
      if (url.host().empty()) {
        result = std::unexpected(sp::Error::Unsupported);
      } else if (sp::environment_bypass(sp::environment_bypass_list(), url.host())) {
        result = sp::Decision::direct();
      } else if (auto settings = source->copy_proxies()) {
        result = sp::macos::decide(*settings, url.host());
      }
    } catch (...) {
      result = std::unexpected(sp::Error::Unavailable);
    }
    done(std::move(result));
  });
}

}  // namespace edu_gateway::environment_proxy
