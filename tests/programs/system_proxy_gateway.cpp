// A gateway with a system-proxy route whose settings come from the command line
// ("environment" for the proxy variables), so that a test can run it with the
// bypass variables it wants. Prints {"port","key"} and serves until its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/net/http_client.hpp"
#include "edu-gateway/src/proxy/proxy.hpp"
#include "edu-gateway/src/proxy/environment_proxy.hpp"
#include "support/command_line.hpp"
#include "support/json.hpp"

namespace {

class FixedSettings final : public edu_gateway::environment_proxy::SettingsSource {
 public:
  explicit FixedSettings(edu_gateway::environment_proxy::Settings s) : settings_(std::move(s)) {}
  std::optional<edu_gateway::environment_proxy::Settings> copy_proxies() override { return settings_; }

 private:
  edu_gateway::environment_proxy::Settings settings_;
};

class NoRefresh final : public edu_gateway::proxy::Refresh {
 public:
  void refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) override {
    done(std::unexpected(edu_gateway::error::EduError::make("EDU_NETWORK")));
  }
};

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "system_proxy_gateway",
      "environment|SETTINGS-JSON",
      "Runs a model gateway with a system-proxy route whose settings are SETTINGS-JSON (an object of\n"
      "the five proxy settings), or come from the proxy variables with \"environment\". Prints\n"
      "{\"port\", \"key\"} and serves until its standard input closes.",
      {},
      1,
      1};
  auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  const std::string& argument = line.parsed->arguments[0];
  std::shared_ptr<edu_gateway::environment_proxy::SettingsSource> source =
      edu_gateway::environment_proxy::environment_settings();
  if (argument != "environment") {
    edu_gateway::environment_proxy::Settings settings;
    const auto given = nlohmann::json::parse(argument, nullptr, false);
    if (!given.is_object()) return support::command_line::refuse(program, "SETTINGS-JSON is not a JSON object");
    for (const auto& [name, value] : given.items()) {
      if (value.is_number_integer())
        settings[name] = value.get<std::int64_t>();
      else if (value.is_string())
        settings[name] = value.get<std::string>();
      else
        settings[name] = value.get<std::vector<std::string>>();
    }
    source = std::make_shared<FixedSettings>(std::move(settings));
  }
  auto gateway = *edu_gateway::Url::parse("https://gateway.example");
  const auto now = std::chrono::system_clock::now();
  const nlohmann::json doc = {
      {"gatewayBaseUrl", "https://gateway.example"},
      {"key", "gk"},
      {"expiresAt", "2200-01-01T00:00:00Z"},
      {"sessionExpiresAt", "2200-01-01T00:00:00Z"},
      {"models", {"m"}},
      {"user", {{"id", "u"}, {"username", "ada"}, {"hasPassword", false}, {"inviteCode", nullptr}, {"invitesLeft", 0}}},
  };
  auto credential = edu_gateway::credential::parse(doc.dump(), gateway, std::nullopt, now);
  if (!credential) return 3;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  edu_gateway::proxy::ProxyConfig config;
  config.gateway = gateway;
  config.user_agent = "probe";
  config.client = support::http::Client::create().value();
  config.resolver = std::make_shared<edu_gateway::environment_proxy::SystemResolver>(
      edu_gateway::system_proxy::Destinations{"api.plan.example", "auth.plan.example"}, source);
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  auto proxy = edu_gateway::proxy::Proxy::start(io.get_executor(), std::move(config), std::move(*credential),
                                                std::make_shared<NoRefresh>(), sender);
  if (!proxy) return 4;
  std::cout << nlohmann::json{{"port", proxy->port()}, {"key", std::string(proxy->local_key().expose())}}.dump()
            << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  proxy = std::unexpected(edu_gateway::proxy::StartError{});
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
