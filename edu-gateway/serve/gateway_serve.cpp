// gateway-serve: a model gateway in front of given upstream origins, for trying
// it by hand and measuring it with any load tool.
//
//   gateway-serve --gateway https://localhost:8443 --credential credential.json
//                 [--ca-file authority.pem] [--services https://localhost:8443]
//                 [--archive-bearer-file bearer.txt]
//                 [--system-proxy-api-host H --system-proxy-sign-in-host H]
//
// Prints one JSON line {"baseUrl", "localKey"} and serves until SIGTERM or
// SIGINT. A renewal reads the credential file again. The local key is printed
// because this tool exists to hand it to a hand-run client.
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "edu-gateway/src/proxy.hpp"
#include "edu-gateway/src/environment_proxy.hpp"
#include "support/files.hpp"

namespace {

using edu_gateway::Url;

constexpr std::size_t max_document = 64 * 1024;

class FileRefresh final : public edu_gateway::proxy::Refresh {
 public:
  FileRefresh(std::filesystem::path file, Url gateway) : file_(std::move(file)), gateway_(std::move(gateway)) {}
  void refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) override {
    auto text = support::files::read_bounded(file_, max_document);
    if (!text) {
      done(std::unexpected(edu_gateway::error::EduError::make("EDU_NETWORK", text.error())));
      return;
    }
    done(edu_gateway::credential::parse(*text, gateway_, std::nullopt));
  }

 private:
  std::filesystem::path file_;
  Url gateway_;
};

int usage(const std::string& why) {
  std::cerr << "gateway-serve: " << why << "\n"
            << "usage: gateway-serve --gateway URL --credential FILE [--ca-file FILE] [--services URL]\n"
               "                     [--archive-bearer-file FILE] [--system-proxy-api-host H --system-proxy-sign-in-host H]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc || std::string_view(argv[i]).substr(0, 2) != "--") return usage("every option takes a value");
    options[argv[i] + 2] = argv[i + 1];
  }
  if (!options.count("gateway") || !options.count("credential")) return usage("--gateway and --credential are required");
  auto gateway = Url::parse(options["gateway"]);
  if (!gateway) return usage("--gateway is not a URL");
  auto document = support::files::read_bounded(options["credential"], max_document);
  if (!document) return usage(document.error());
  auto credential = edu_gateway::credential::parse(*document, *gateway, std::nullopt);
  if (!credential) return usage("the credential was refused: " + credential.error().code);

  edu_gateway::proxy::ProxyConfig config;
  config.gateway = *gateway;
  config.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) OrvellaEduDesktop";
  if (options.count("ca-file")) config.extra_ca_file = options["ca-file"];
  if (options.count("services")) {
    auto services = Url::parse(options["services"]);
    if (!services) return usage("--services is not a URL");
    config.archive_origin = config.image_origin = config.latex_origin = config.citation_origin = *services;
  }
  if (options.count("system-proxy-api-host") && options.count("system-proxy-sign-in-host"))
    config.resolver = std::make_shared<edu_gateway::environment_proxy::SystemResolver>(edu_gateway::system_proxy::Destinations{
        options["system-proxy-api-host"], options["system-proxy-sign-in-host"]});

  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  boost::asio::io_context io(static_cast<int>(threads));
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  auto proxy = edu_gateway::proxy::Proxy::start(io.get_executor(), std::move(config), std::move(*credential),
                                                std::make_shared<FileRefresh>(options["credential"], *gateway), sender);
  if (!proxy) {
    std::cerr << "gateway-serve: " << proxy.error().message << "\n";
    return 1;
  }
  if (options.count("archive-bearer-file")) {
    auto bearer = support::files::read_bounded(options["archive-bearer-file"], 4096);
    if (!bearer) return usage(bearer.error());
    while (!bearer->empty() && (bearer->back() == '\n' || bearer->back() == '\r')) bearer->pop_back();
    proxy->set_archive_bearer(support::Secret(*bearer));
    std::fill(bearer->begin(), bearer->end(), '\0');
  }
  std::cout << nlohmann::json{{"baseUrl", proxy->base_url()}, {"localKey", std::string(proxy->local_key().expose())}}.dump()
            << std::endl;

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    proxy = std::unexpected(edu_gateway::proxy::StartError{});
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
