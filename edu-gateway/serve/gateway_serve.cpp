// gateway-serve: a model gateway in front of given upstream origins, for trying
// it by hand and measuring it with any load tool. `gateway-serve --help` says
// what it takes; the credential file is described there and in the README.
//
// Prints one JSON line {"baseUrl", "localKey"} and serves until SIGTERM or
// SIGINT. A renewal or SIGHUP reads the credential file again; SIGUSR1 closes
// the session. The local key is printed
// because this tool exists to hand it to a hand-run client. Its connection
// threads follow the processors it may use (support/cpus); with --log-stderr
// the log line "gateway threads" says how many it runs.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "edu-gateway/src/proxy/proxy.hpp"
#include "edu-gateway/src/proxy/environment_proxy.hpp"
#include "support/command_line.hpp"
#include "support/cpus.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/net/http_client.hpp"
#include "support/process.hpp"

namespace {

using edu_gateway::Url;

constexpr std::size_t max_document = 64 * 1024;

constexpr support::command_line::Option kOptions[] = {
    {"gateway", "URL", "the remote model gateway the model routes go to (required)"},
    {"credential", "FILE",
     "the gateway credential, a JSON document described below (required);\n"
     "read again at every renewal"},
    {"ca-file", "FILE", "a PEM certificate authority trusted besides the system's (for a test upstream)"},
    {"services", "URL", "the origin of the LaTeX, citation, image and archive services"},
    {"archive-bearer-file", "FILE", "a file holding the account bearer sent to the archive service"},
    {"system-proxy-api-host", "HOST",
     "with --system-proxy-sign-in-host: turns on the system-proxy route\n"
     "(proxy from https_proxy / HTTPS_PROXY) for this API host"},
    {"system-proxy-sign-in-host", "HOST", "the sign-in host of the system-proxy route"},
    {"log-stderr", "", "write the gateway's log events (the request log among them) to standard error"},
    {"events", "FILE", "append the gateway's events (refreshed, expired, refreshFailed) to FILE as JSON lines"},
    {"curl-upstream", "",
     "send model requests through the curl client's worker threads, as the services go, instead of\n"
     "over kept-alive upstream connections on the gateway's own threads (the default when no proxy\n"
     "variable applies)"},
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
    "signals:\n"
    "  SIGHUP   read the credential file (and the archive bearer file) again and use them\n"
    "  SIGUSR1  close the session: model and service requests are refused until SIGHUP\n"
    "\n"
    "exit status: 0 after SIGTERM or SIGINT, 1 when the gateway cannot start, 2 for a bad\n"
    "command line or file."};

// The credential in `file`, or what is wrong with it in words that name the file.
std::expected<edu_gateway::credential::Credential, edu_gateway::credential::Refusal> read_credential(
    const std::filesystem::path& file, const Url& gateway) {
  auto text = support::files::read_bounded(file, max_document);
  if (!text) {
    return std::unexpected(
        edu_gateway::credential::Refusal{edu_gateway::error::EduError::make("EDU_NETWORK", text.error()),
                                         "cannot read the credential file " + file.string() + ": " + text.error()});
  }
  auto credential =
      edu_gateway::credential::parse_explained(*text, gateway, std::nullopt, std::chrono::system_clock::now());
  std::fill(text->begin(), text->end(), '\0');  // it held the gateway key
  if (!credential)
    credential.error().reason = "the credential file " + file.string() + " is refused: " + credential.error().reason;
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

// --log-stderr: every log event (the request log among them) as one line.
class StderrSink final : public support::log::Sink {
 public:
  bool enabled(support::log::Level, std::string_view) const override { return true; }
  void write(const support::log::Event& event) override {
    static constexpr const char* levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& f : event.fields) std::visit([&](const auto& v) { fields[f.name] = v; }, f.value);
    std::string line = std::string(levels[static_cast<int>(event.level)]) + " " + std::string(event.target) + ": " +
                       std::string(event.message) + " " +
                       fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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

// The archive bearer in `file`, its line ending dropped; what is wrong names the file.
std::expected<support::Secret, std::string> read_bearer(const std::string& file) {
  auto bearer = support::files::read_bounded(file, 4096);
  if (!bearer) return std::unexpected("cannot read the archive bearer file " + file + ": " + bearer.error());
  while (!bearer->empty() && (bearer->back() == '\n' || bearer->back() == '\r')) bearer->pop_back();
  support::Secret secret(*bearer);
  std::fill(bearer->begin(), bearer->end(), '\0');
  return secret;
}

}  // namespace

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  auto line = support::command_line::parse_main(kProgram, argc, argv);
  if (!line.parsed) return line.exit_code;
  auto options = std::move(line.parsed->options);
  if (options.count("log-stderr")) support::log::install(std::make_shared<StderrSink>());
  std::ofstream events_file;
  if (options.count("events")) {
    events_file.open(options["events"], std::ios::app);
    if (!events_file) return usage("the events file " + options["events"] + " could not be opened");
  }
  if (!options.count("gateway") || !options.count("credential"))
    return usage("--gateway and --credential are required");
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
  config.pooled_upstream = options.count("curl-upstream") == 0;
  // This program's one HTTP client, as the application has its own. Upstream
  // I/O is spread over three workers (measured with bench/gateway-compare: one
  // worker was the ceiling at 64 connections).
  support::http::ClientOptions client_options;
  client_options.workers = 3;
  auto client = support::http::Client::create(std::move(client_options));
  if (!client) {
    std::cerr << "gateway-serve: " << client.error() << "\n";
    return 1;
  }
  config.client = std::move(*client);
  if (options.count("services")) {
    auto services = Url::parse(options["services"]);
    if (!services) return usage("--services " + options["services"] + " is not a URL");
    config.archive_origin = config.image_origin = config.latex_origin = config.citation_origin = *services;
  }
  if (options.count("system-proxy-api-host") && options.count("system-proxy-sign-in-host"))
    config.resolver =
        std::make_shared<edu_gateway::environment_proxy::SystemResolver>(edu_gateway::system_proxy::Destinations{
            options["system-proxy-api-host"], options["system-proxy-sign-in-host"]});

  std::optional<support::Secret> archive_bearer;
  if (options.count("archive-bearer-file")) {
    auto bearer = read_bearer(options["archive-bearer-file"]);
    if (!bearer) {
      std::cerr << "gateway-serve: " << bearer.error() << "\n";
      return 2;
    }
    archive_bearer = std::move(*bearer);
  }

  // One single-threaded io_context per thread, connections spread over them in
  // turn: a connection's work never passes between threads (measured: one
  // io_context run by several threads cost a request at one connection 0.2 to
  // 0.5 ms in hand-offs). The first one also runs the listener and signals.
  // As many as the processors the process may use (its affinity and its
  // cgroup's CPU quota), at least 2 and at most 8: threads beyond those
  // processors only wait their turn on them (on two CPUs of its own, 2 threads
  // held nginx's tail where 8 had three times it; on two CPUs shared with
  // other processes, 8 did better: bench/RESULTS.md, 2026-12-29).
  const unsigned threads = std::clamp(support::cpus::usable_processors(), 2u, 8u);
  support::log::info("gateway-serve", "gateway threads", {{"threads", std::uint64_t{threads}}});
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    keep_running.push_back(boost::asio::make_work_guard(*contexts.back()));
    config.connection_executors.push_back(contexts.back()->get_executor());
  }
  boost::asio::io_context& io = *contexts.front();
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  auto proxy = edu_gateway::proxy::Proxy::start(io.get_executor(), std::move(config), std::move(*credential),
                                                std::make_shared<FileRefresh>(options["credential"], *gateway), sender);
  if (!proxy) {
    std::cerr << "gateway-serve: " << proxy.error().message << "\n";
    return 1;
  }
  if (archive_bearer) proxy->set_archive_bearer(std::move(*archive_bearer));
  std::mutex events_mutex;
  if (events_file.is_open()) {
    receiver.on_event([&] {
      std::lock_guard lock(events_mutex);
      while (auto event = receiver.try_receive()) events_file << event_json(*event).dump() << std::endl;
    });
  }
  std::cout
      << nlohmann::json{{"baseUrl", proxy->base_url()}, {"localKey", std::string(proxy->local_key().expose())}}.dump()
      << std::endl;

  // SIGHUP: the credential (and archive bearer) files again; SIGUSR1: close the session.
  boost::asio::signal_set controls(io, SIGHUP, SIGUSR1);
  std::function<void()> await_control = [&] {
    controls.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec || !proxy) return;
      if (signal == SIGUSR1) {
        proxy->close();
        std::cerr << "gateway-serve: the session is closed (SIGUSR1)\n";
      } else if (auto again = read_credential(options["credential"], *gateway); !again) {
        std::cerr << "gateway-serve: SIGHUP: " << again.error().reason << " (the credential in use is kept)\n";
      } else {
        proxy->replace_credential(std::move(*again));
        if (options.count("archive-bearer-file")) {
          if (auto bearer = read_bearer(options["archive-bearer-file"]))
            proxy->set_archive_bearer(std::move(*bearer));
          else
            std::cerr << "gateway-serve: SIGHUP: " << bearer.error() << "\n";
        }
        std::cerr << "gateway-serve: the credential was read again (SIGHUP)\n";
      }
      await_control();
    });
  };
  await_control();
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    proxy = std::unexpected(edu_gateway::proxy::StartError{});
    controls.cancel();
    keep_running.clear();
    for (auto& context : contexts) context->stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&, i] { contexts[i]->run(); });
  io.run();
  for (auto& t : pool) t.join();
  // The contexts go in an order: the listener's cancelled accept, still
  // queued, holds a socket made for another context, so it runs to its end
  // first; then the other contexts go, whose open connections hold permits of
  // the listener's context, and the listener's last.
  io.restart();
  io.poll();
  while (contexts.size() > 1) contexts.pop_back();
  return 0;
}
