// gateway-serve: a model gateway in front of given upstream origins, for trying
// it by hand and measuring it with any load tool. `gateway-serve --help` says
// what it takes; the credential file is described there and in the README.
//
// Prints one JSON line {"baseUrl", "localKey"} and serves until SIGTERM or
// SIGINT. A renewal reads the credential file again. The local key is printed
// because this tool exists to hand it to a hand-run client.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "edu-gateway/src/proxy.hpp"
#include "edu-gateway/src/environment_proxy.hpp"
#include "support/command_line.hpp"
#include "support/files.hpp"

namespace {

using edu_gateway::Url;

constexpr std::size_t max_document = 64 * 1024;

constexpr support::command_line::Option kOptions[] = {
    {"gateway", "URL", "the remote model gateway the model routes go to (required)"},
    {"credential", "FILE", "the gateway credential, a JSON document described below (required);\n"
                           "read again at every renewal"},
    {"ca-file", "FILE", "a PEM certificate authority trusted besides the system's (for a test upstream)"},
    {"services", "URL", "the origin of the LaTeX, citation, image and archive services"},
    {"archive-bearer-file", "FILE", "a file holding the account bearer sent to the archive service"},
    {"system-proxy-api-host", "HOST", "with --system-proxy-sign-in-host: turns on the system-proxy route\n"
                                      "(proxy from https_proxy / HTTPS_PROXY) for this API host"},
    {"system-proxy-sign-in-host", "HOST", "the sign-in host of the system-proxy route"},
};

constexpr support::command_line::Program kProgram{
    "gateway-serve",
    "--gateway URL --credential FILE [OPTIONS]",
    "Runs the loopback model gateway in front of the given upstreams, for trying it by hand or\n"
    "measuring it with a load tool. Prints one JSON line {\"baseUrl\": ..., \"localKey\": ...}: send\n"
    "requests to baseUrl with \"Authorization: Bearer <localKey>\" or \"x-api-key: <localKey>\". Serves until SIGTERM\n"
    "or SIGINT (Ctrl-C).",
    kOptions,
    0,
    0,
    "the credential file:\n"
    "  The document the account service issues a signed-in student, as JSON (at most 64 KiB):\n"
    "  gatewayBaseUrl on the origin of --gateway, the gateway key (1 to 512 visible ASCII\n"
    "  characters), two RFC 3339 expiries (expiresAt in the future and not after\n"
    "  sessionExpiresAt), 1 to 32 model names and the student; \"defaultModel\", \"catalog\",\n"
    "  \"images\" {\"generate\", \"edit\"} and \"services\" {\"latex\", \"citation\"} are optional.\n"
    "  For example, with --gateway https://localhost:8443:\n"
    "\n"
    "    {\n"
    "      \"gatewayBaseUrl\": \"https://localhost:8443/v1\",\n"
    "      \"key\": \"gk-test-0123456789\",\n"
    "      \"expiresAt\": \"2030-01-01T00:00:00Z\",\n"
    "      \"sessionExpiresAt\": \"2030-01-02T00:00:00Z\",\n"
    "      \"models\": [\"openai/gpt-6-luna\"],\n"
    "      \"defaultModel\": \"openai/gpt-6-luna\",\n"
    "      \"services\": {\"latex\": true, \"citation\": true},\n"
    "      \"user\": {\"id\": \"u-1\", \"username\": \"ada_99\", \"hasPassword\": true,\n"
    "               \"inviteCode\": null, \"invitesLeft\": 0}\n"
    "    }\n"
    "\n"
    "exit status: 0 after SIGTERM or SIGINT, 1 when the gateway cannot start, 2 for a bad\n"
    "command line or file."};

// The credential in `file`, or what is wrong with it in words that name the file.
std::expected<edu_gateway::credential::Credential, edu_gateway::credential::Refusal> read_credential(
    const std::filesystem::path& file, const Url& gateway) {
  auto text = support::files::read_bounded(file, max_document);
  if (!text) {
    return std::unexpected(edu_gateway::credential::Refusal{
        edu_gateway::error::EduError::make("EDU_NETWORK", text.error()),
        "cannot read the credential file " + file.string() + ": " + text.error()});
  }
  auto credential = edu_gateway::credential::parse_explained(*text, gateway, std::nullopt, std::chrono::system_clock::now());
  std::fill(text->begin(), text->end(), '\0');  // it held the gateway key
  if (!credential) credential.error().reason = "the credential file " + file.string() + " is refused: " + credential.error().reason;
  return credential;
}

class FileRefresh final : public edu_gateway::proxy::Refresh {
 public:
  FileRefresh(std::filesystem::path file, Url gateway) : file_(std::move(file)), gateway_(std::move(gateway)) {}
  void refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) override {
    auto credential = read_credential(file_, gateway_);
    if (!credential) {
      std::cerr << "gateway-serve: renewal: " << credential.error().reason << "\n";
      done(std::unexpected(std::move(credential).error().error));
      return;
    }
    done(std::move(*credential));
  }

 private:
  std::filesystem::path file_;
  Url gateway_;
};

int usage(const std::string& why) { return support::command_line::refuse(kProgram, why); }

}  // namespace

int main(int argc, char** argv) {
  auto line = support::command_line::parse_main(kProgram, argc, argv);
  if (!line.parsed) return line.exit_code;
  auto options = std::move(line.parsed->options);
  if (!options.count("gateway") || !options.count("credential")) return usage("--gateway and --credential are required");
  if (options.count("system-proxy-api-host") != options.count("system-proxy-sign-in-host"))
    return usage("--system-proxy-api-host and --system-proxy-sign-in-host go together");
  auto gateway = Url::parse(options["gateway"]);
  if (!gateway) return usage("--gateway " + options["gateway"] + " is not a URL");
  auto credential = read_credential(options["credential"], *gateway);
  if (!credential) {
    std::cerr << "gateway-serve: " << credential.error().reason << "\n";
    return 2;
  }

  edu_gateway::proxy::ProxyConfig config;
  config.gateway = *gateway;
  config.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) OrvellaEduDesktop";
  if (options.count("ca-file")) {
    if (std::error_code ec; !std::filesystem::is_regular_file(options["ca-file"], ec))
      return usage("--ca-file " + options["ca-file"] + " is not a readable file");
    config.extra_ca_file = options["ca-file"];
  }
  if (options.count("services")) {
    auto services = Url::parse(options["services"]);
    if (!services) return usage("--services " + options["services"] + " is not a URL");
    config.archive_origin = config.image_origin = config.latex_origin = config.citation_origin = *services;
  }
  if (options.count("system-proxy-api-host") && options.count("system-proxy-sign-in-host"))
    config.resolver = std::make_shared<edu_gateway::environment_proxy::SystemResolver>(edu_gateway::system_proxy::Destinations{
        options["system-proxy-api-host"], options["system-proxy-sign-in-host"]});

  std::optional<support::Secret> archive_bearer;
  if (options.count("archive-bearer-file")) {
    auto bearer = support::files::read_bounded(options["archive-bearer-file"], 4096);
    if (!bearer) {
      std::cerr << "gateway-serve: cannot read the archive bearer file " << options["archive-bearer-file"] << ": "
                << bearer.error() << "\n";
      return 2;
    }
    while (!bearer->empty() && (bearer->back() == '\n' || bearer->back() == '\r')) bearer->pop_back();
    archive_bearer.emplace(*bearer);
    std::fill(bearer->begin(), bearer->end(), '\0');
  }

  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  boost::asio::io_context io(static_cast<int>(threads));
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  auto proxy = edu_gateway::proxy::Proxy::start(io.get_executor(), std::move(config), std::move(*credential),
                                                std::make_shared<FileRefresh>(options["credential"], *gateway), sender);
  if (!proxy) {
    std::cerr << "gateway-serve: " << proxy.error().message << "\n";
    return 1;
  }
  if (archive_bearer) proxy->set_archive_bearer(std::move(*archive_bearer));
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
