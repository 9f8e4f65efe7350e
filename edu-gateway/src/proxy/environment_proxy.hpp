// The system-route resolver of the model gateway's system-proxy route, with the
// proxy environment variables as its settings source.
//
// The resolver reads the system's HTTPS proxy settings through a replaceable
// source on a small worker pool of its own, so a slow read never holds the
// runtime. On Linux the default source reads the standard proxy environment
// variables ("https_proxy", then "HTTPS_PROXY"); desktop proxy settings (GNOME,
// KDE) are not read.
#pragma once

#include <memory>
#include <optional>

#include "edu-gateway/src/proxy/system_proxy.hpp"

namespace edu_gateway::environment_proxy {

using Settings = edu_gateway::system_proxy::macos::Settings;

// Where the system's proxy settings come from; nothing when they are unavailable.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual std::optional<Settings> copy_proxies() = 0;
};

// The five settings from "https_proxy" or "HTTPS_PROXY": enabled with the
// proxy's host and port when one is set, an empty map (direct) otherwise.
std::shared_ptr<SettingsSource> environment_settings();

class SystemResolver final : public edu_gateway::system_proxy::Resolver {
 public:
  explicit SystemResolver(edu_gateway::system_proxy::Destinations destinations,
                          std::shared_ptr<SettingsSource> source = environment_settings());
  ~SystemResolver() override;  // waits for resolutions still running

  const edu_gateway::system_proxy::Destinations& destinations() const override { return destinations_; }
  void resolve(const edu_gateway::Url& url, std::function<void(edu_gateway::system_proxy::Resolution)> done) override;

  struct Pool;

 private:
  edu_gateway::system_proxy::Destinations destinations_;
  std::shared_ptr<SettingsSource> source_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace edu_gateway::environment_proxy
