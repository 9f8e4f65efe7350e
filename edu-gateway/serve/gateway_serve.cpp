// gateway-serve: a model gateway in front of given upstream origins, for trying
// it by hand and measuring it with any load tool.
//
//   gateway-serve --gateway https://localhost:8443 --credential credential.json
//                 [--ca-file authority.pem] [--services https://localhost:8443]
//                 [--archive-bearer-file bearer.txt]
//                 [--system-proxy-api-host H --system-proxy-sign-in-host H]
//                 [--log-stderr] [--events events.jsonl]
//
// Prints one JSON line {"baseUrl", "localKey"} and serves until SIGTERM or
// SIGINT. A renewal reads the credential file again; so does SIGHUP, which also
// reads the archive bearer file again; SIGUSR1 closes the session. The local key is printed
// because this tool exists to hand it to a hand-run client.
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "edu-gateway/src/proxy.hpp"
#include "edu-gateway/src/environment_proxy.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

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

// --log-stderr: every log event (the request log among them) as one line.
class StderrSink final : public support::log::Sink {
 public:
  bool enabled(support::log::Level, std::string_view) const override { return true; }
  void write(const support::log::Event& event) override {
    static constexpr const char* levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& f : event.fields) std::visit([&](const auto& v) { fields[f.name] = v; }, f.value);
    std::string line = std::string(levels[static_cast<int>(event.level)]) + " " + std::string(event.target) + ": " +
                       std::string(event.message) + " " + fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::cerr << line << std::flush;
  }

 private:
  std::mutex mutex_;
};

std::string rfc3339(edu_gateway::credential::Instant t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t c = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(seconds));
  std::tm tm{};
  gmtime_r(&c, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// --events: the gateway's events, one JSON object a line.
nlohmann::json event_json(const edu_gateway::proxy::ProxyEvent& event) {
  using namespace edu_gateway::proxy;
  if (auto* e = std::get_if<Refreshed>(&event))
    return {{"event", "refreshed"}, {"models", e->models}, {"expiresAt", rfc3339(e->expires_at)}};
  if (auto* e = std::get_if<Expired>(&event)) return {{"event", "expired"}, {"epoch", e->epoch}};
  const auto& e = std::get<RefreshFailed>(event);
  return {{"event", "refreshFailed"}, {"code", e.error.code}};
}

int usage(const std::string& why) {
  auto& out = why.empty() ? std::cout : std::cerr;
  if (!why.empty()) out << "gateway-serve: " << why << "\n";
  out << "usage: gateway-serve --gateway URL --credential FILE [--ca-file FILE] [--services URL]\n"
               "                     [--archive-bearer-file FILE] [--system-proxy-api-host H --system-proxy-sign-in-host H]\n"
               "                     [--log-stderr] [--events FILE]\n"
               "  --log-stderr    write the gateway's log events (the request log among them) to standard error\n"
               "  --events FILE   append the gateway's events (refreshed, expired, refreshFailed) to FILE as JSON lines\n"
               "  SIGHUP          read the credential file (and the archive bearer file) again and use them\n"
               "  SIGUSR1         close the session: model and service requests are refused until SIGHUP\n";
  return why.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool log_stderr = false;
  for (int i = 1; i < argc; i += 2) {
    if (std::string_view(argv[i]) == "--help") return usage({});
    if (std::string_view(argv[i]) == "--log-stderr") {
      log_stderr = true;
      --i;
      continue;
    }
    if (i + 1 >= argc || std::string_view(argv[i]).substr(0, 2) != "--") return usage("every option takes a value");
    options[argv[i] + 2] = argv[i + 1];
  }
  if (log_stderr) support::log::install(std::make_shared<StderrSink>());
  std::ofstream events_file;
  if (options.count("events")) {
    events_file.open(options["events"], std::ios::app);
    if (!events_file) return usage("the events file " + options["events"] + " could not be opened");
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
  auto read_bearer = [&]() -> std::optional<std::string> {
    if (!options.count("archive-bearer-file")) return std::nullopt;
    auto bearer = support::files::read_bounded(options["archive-bearer-file"], 4096);
    if (!bearer) return bearer.error();
    while (!bearer->empty() && (bearer->back() == '\n' || bearer->back() == '\r')) bearer->pop_back();
    proxy->set_archive_bearer(support::Secret(*bearer));
    std::fill(bearer->begin(), bearer->end(), '\0');
    return std::nullopt;
  };
  if (auto failed = read_bearer()) return usage(*failed);
  std::mutex events_mutex;
  if (events_file.is_open()) {
    receiver.on_event([&] {
      std::lock_guard lock(events_mutex);
      while (auto event = receiver.try_receive()) events_file << event_json(*event).dump() << std::endl;
    });
  }
  std::cout << nlohmann::json{{"baseUrl", proxy->base_url()}, {"localKey", std::string(proxy->local_key().expose())}}.dump()
            << std::endl;

  // SIGHUP: the credential (and archive bearer) files again; SIGUSR1: close the session.
  boost::asio::signal_set controls(io, SIGHUP, SIGUSR1);
  std::function<void()> await_control = [&] {
    controls.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec || !proxy) return;
      if (signal == SIGUSR1) {
        proxy->close();
        std::cerr << "gateway-serve: the session is closed (SIGUSR1)\n";
      } else {
        auto text = support::files::read_bounded(options["credential"], max_document);
        auto again = text ? edu_gateway::credential::parse(*text, *gateway, std::nullopt)
                          : std::unexpected(edu_gateway::error::EduError::make("EDU_NETWORK", text.error()));
        if (!again) {
          std::cerr << "gateway-serve: SIGHUP: " << options["credential"] << " was refused: " << again.error().code
                    << " (the credential in use is kept)\n";
        } else {
          proxy->replace_credential(std::move(*again));
          if (auto failed = read_bearer()) std::cerr << "gateway-serve: SIGHUP: " << *failed << "\n";
          std::cerr << "gateway-serve: the credential was read again (SIGHUP)\n";
        }
      }
      await_control();
    });
  };
  await_control();
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    proxy = std::unexpected(edu_gateway::proxy::StartError{});
    controls.cancel();
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
