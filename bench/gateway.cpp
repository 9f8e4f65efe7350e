// The gateway against direct requests to the same loopback HTTPS upstream:
// requests per second and latency of small GET /v1/models answers at 1 and 64
// connections, time to first byte and throughput of a streamed chat answer,
// and the process's memory with 64 streams in flight.
//
//   cmake --preset bench && cmake --build --preset bench && build-bench/bin/gateway [seconds]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "edu-gateway/src/proxy/proxy.hpp"
#include "support/command_line.hpp"
#include "support/json.hpp"
#include "support/net/http_client.hpp"
#include "tests/harness/https_stand_in.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes per send. The 64 concurrent streams together carry 64 x 4 MiB = 256 MiB, so whole answers
// held in memory would show clearly in the RSS figure.
constexpr std::size_t stream_chunk = 1024;
constexpr int stream_chunks = 4096;  // 4 MiB per streamed answer

// Answers each refresh at once, on the caller's thread, with the EDU_NETWORK error, so no new
// credential ever comes from here. The credential built in main therefore carries expiry times far
// ahead.
class NoRefresh final : public edu_gateway::proxy::Refresh {
 public:
  void refresh(std::function<void(edu_gateway::proxy::RefreshResult)> done) override {
    done(std::unexpected(edu_gateway::error::EduError::make("EDU_NETWORK")));
  }
};

// Resident memory of the whole process in KiB, or 0 when the status file can't be read or has no
// VmRSS line.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// One side of the comparison. A non-empty key marks the gateway side and makes request_for add the
// host and x-api-key headers; the direct side leaves it empty.
struct Target {
  std::string url;
  bool plain = false;
  std::string key;
};

support::http::Request request_for(const Target& t, const std::string& path, const std::string& method = "GET") {
  support::http::Request r;
  r.method = method;
  r.url = t.url + path;
  r.allow_plain_http = t.plain;
  if (!t.key.empty()) {
    r.headers.emplace_back("host", t.url.substr(7, t.url.find('/', 7) - 7));
    r.headers.emplace_back("x-api-key", t.key, true);
  }
  if (method == "POST") {
    r.headers.emplace_back("content-type", "application/json");
    r.body = "{}";
  }
  r.max_body = 1 << 20;
  return r;
}

// All zero when no request of the row succeeded.
struct Figures {
  double rps = 0;
  double median_ms = 0;
  double p99_ms = 0;
};

// Keeps `connections` coroutines busy, each with one request in flight, and blocks the caller
// until the last one ends. Other threads must be running `io`, or the wait never returns. That
// wait also keeps the locals alive which the coroutines capture by reference.
Figures load(asio::io_context& io, support::http::Client& client, const Target& t, int connections,
             std::chrono::seconds duration) {
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> running{connections};
  std::promise<void> all_done;
  const auto end = Clock::now() + duration;
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<double> mine;
          // The deadline is tested only between requests: one under way when it passes still
          // finishes and is counted.
          while (Clock::now() < end) {
            const auto start = Clock::now();
            auto answer = co_await client.fetch(request_for(t, "/v1/models"));
            // Only answers with status 200 give a sample, so failures count neither towards the
            // rate nor the latencies.
            if (!answer || answer->head.status != 200) continue;
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          }
          {
            // Each coroutine collects its own samples and merges them once, which keeps the lock
            // out of the timed loop.
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
          }
          // The merge comes before the decrement, so once the last coroutine sets the promise all
          // samples are in and the caller can sort them without the lock.
          if (--running == 0) all_done.set_value();
        },
        asio::detached);
  }
  all_done.get_future().wait();
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  if (latencies.empty()) return f;
  f.rps = static_cast<double>(latencies.size()) / static_cast<double>(duration.count());
  // With an even count this is the upper of the two middle samples. For 200 samples the median is
  // index 100 and the p99 index 200 * 99 / 100 = 198.
  f.median_ms = latencies[latencies.size() / 2];
  f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

struct StreamFigures {
  double ttfb_ms = 0;
  double mib_per_s = 0;
};

// Reads one streamed answer to its end and blocks until it is done, so it must not run on a thread
// that `io` needs for progress. Figures stay zero if the stream can't be opened.
StreamFigures stream_once(asio::io_context& io, support::http::Client& client, const Target& t) {
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<StreamFigures> {
        StreamFigures f;
        const auto start = Clock::now();
        auto stream = co_await client.open(request_for(t, "/v1/chat/completions", "POST"), 30s);
        if (!stream) co_return f;
        std::size_t bytes = 0;
        bool first = true;
        while (true) {
          auto chunk = co_await (*stream)->next(30s);
          if (!chunk || !*chunk) break;
          if (first) {
            // Measured from before the request is opened to the first body chunk, so connecting
            // and the answer's head are included.
            f.ttfb_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = false;
          }
          bytes += (*chunk)->size();
        }
        // The clock also covers the wait for the first chunk: 4 MiB in 0.5 s from the start of the
        // request gives 8 MiB/s.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        f.mib_per_s = static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
        co_return f;
      },
      asio::use_future);
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr support::command_line::Program program{
      "gateway",
      "[SECONDS]",
      "Runs a model gateway in front of a loopback HTTPS stand-in upstream and prints, side by side\n"
      "with direct requests to the same upstream: requests per second and median/p99 latency of\n"
      "small GET /v1/models answers at 1 and 64 connections, time to first byte and throughput of\n"
      "a streamed chat answer, and the process's memory with 64 streams in flight. SECONDS is the\n"
      "length of each load row (1 to 600, default 5).",
      {},
      0,
      1};
  auto line = support::command_line::parse_main(program, argc, argv);
  if (!line.parsed) return line.exit_code;
  int seconds = 5;
  if (!line.parsed->arguments.empty()) {
    const auto& text = line.parsed->arguments[0];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The end check refuses trailing text such as "5s", and the error check catches text without
    // digits or too large for an int, where from_chars leaves the default 5 in place.
    if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 600)
      return support::command_line::refuse(program, "SECONDS must be a whole number from 1 to 600, not " + text);
  }
  const std::chrono::seconds duration{seconds};
  test_support::HttpsStandIn upstream;
  upstream.on("/v1/models", test_support::Reply::json(200, R"({"data":[{"id":"openai/gpt-6-luna"}]})"));
  // Guards `feeders`, since requests that overlap may each add a thread.
  std::mutex feeders_mutex;
  std::vector<std::thread> feeders;
  const std::string chunk(stream_chunk, 'x');
  upstream.on("/v1/chat/completions", [&](const test_support::ReceivedRequest&) {
    auto control = std::make_shared<test_support::StreamControl>();
    std::lock_guard lock(feeders_mutex);
    // The thread shares ownership of the control with the reply, but borrows `chunk` from main, so
    // it must be joined before main returns.
    feeders.emplace_back([control, &chunk] {
      control->wait_started();
      for (int i = 0; i < stream_chunks; ++i) control->send(chunk);
      control->finish();
    });
    return test_support::Reply::event_stream(control);
  });

  asio::io_context runtime(4);
  // Without the guard, run() would return as soon as the context had no work, and the threads
  // would be gone before the proxy starts.
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> runtime_threads;
  for (int i = 0; i < 4; ++i) runtime_threads.emplace_back([&] { runtime.run(); });

  auto gateway = *edu_gateway::Url::parse(upstream.origin());
  const nlohmann::json doc = {
      {"gatewayBaseUrl", upstream.origin()},
      {"key", "bench-key"},
      {"expiresAt", "2200-01-01T00:00:00Z"},
      {"sessionExpiresAt", "2200-01-01T00:00:00Z"},
      {"models", {"openai/gpt-6-luna"}},
      {"user",
       {{"id", "u"}, {"username", "bench"}, {"hasPassword", false}, {"inviteCode", nullptr}, {"invitesLeft", 0}}}};
  edu_gateway::proxy::ProxyConfig config;
  config.gateway = gateway;
  config.user_agent = "bench";
  support::http::ClientOptions client_options;
  client_options.workers = 3;
  config.client = support::http::Client::create(std::move(client_options)).value();
  config.extra_ca_file = upstream.ca_file();
  auto [sender, receiver] = edu_gateway::proxy::event_channel();
  auto proxy = edu_gateway::proxy::Proxy::start(runtime.get_executor(), config,
                                                *edu_gateway::credential::parse(doc.dump(), gateway, std::nullopt),
                                                std::make_shared<NoRefresh>(), sender);
  if (!proxy) {
    std::cerr << proxy.error().message << "\n";
    return 1;
  }

  // The measuring client has its own context and threads, apart from those running the proxy.
  asio::io_context client_io(2);
  auto client_work = asio::make_work_guard(client_io);
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { client_io.run(); });
  {
    // The inner scope destroys the client before its context is stopped and its threads are
    // joined.
    auto client = support::http::Client::create({.extra_ca_file = upstream.ca_file()}).value();
    const Target direct{upstream.origin(), false, {}};
    const Target via{"http://127.0.0.1:" + std::to_string(proxy->port()), true,
                     std::string(proxy->local_key().expose())};

    fmt::print("GET /v1/models, {} s per row\n", duration.count());
    fmt::print("{:<12} {:>6} {:>10} {:>10} {:>10}\n", "path", "conns", "req/s", "median ms", "p99 ms");
    for (int connections : {1, 64}) {
      // The two sides run one after the other, so they don't compete for the processor.
      auto d = load(client_io, *client, direct, connections, duration);
      auto g = load(client_io, *client, via, connections, duration);
      fmt::print("{:<12} {:>6} {:>10.0f} {:>10.2f} {:>10.2f}\n", "direct", connections, d.rps, d.median_ms, d.p99_ms);
      fmt::print("{:<12} {:>6} {:>10.0f} {:>10.2f} {:>10.2f}\n", "gateway", connections, g.rps, g.median_ms, g.p99_ms);
      // Differences between the two rows' figures, not of paired requests: medians of 0.40 and
      // 0.95 ms give 0.55. Noise can make them negative.
      fmt::print("{:<12} {:>6} {:>10} {:>10.2f} {:>10.2f}\n", "added", connections, "", g.median_ms - d.median_ms,
                 g.p99_ms - d.p99_ms);
    }

    fmt::print("\nstreamed POST /v1/chat/completions ({} x {} B)\n", stream_chunks, stream_chunk);
    auto sd = stream_once(client_io, *client, direct);
    auto sg = stream_once(client_io, *client, via);
    fmt::print("{:<12} {:>10} {:>10}\n", "path", "TTFB ms", "MiB/s");
    fmt::print("{:<12} {:>10.2f} {:>10.1f}\n", "direct", sd.ttfb_ms, sd.mib_per_s);
    fmt::print("{:<12} {:>10.2f} {:>10.1f}\n", "gateway", sg.ttfb_ms, sg.mib_per_s);

    // Taken after the load rows and single streams, so memory the process kept from them is
    // already in the baseline.
    const long before = rss_kib();
    std::atomic<long> peak{before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        // Only this thread writes `peak`, so the separate load and store lose nothing. A spike
        // shorter than the 5 ms pause can go unseen.
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(5ms);
      }
    });
    std::vector<std::future<StreamFigures>> streams;
    for (int i = 0; i < 64; ++i)
      streams.push_back(std::async(std::launch::async, [&] { return stream_once(client_io, *client, via); }));
    for (auto& s : streams) s.get();
    sampling = false;
    // Joined before `peak` is printed, so the value is final.
    sampler.join();
    fmt::print(
        "\n64 concurrent streams through the gateway: RSS {} MiB before, peak {} MiB (whole process: "
        "upstream, gateway and client)\n",
        before / 1024, peak.load() / 1024);
  }
  client_work.reset();
  client_io.stop();
  for (auto& t : client_threads) t.join();
  // Assigning an error destroys the proxy while the runtime's threads still run; only then are the
  // guard dropped and the context stopped.
  proxy = std::unexpected(edu_gateway::proxy::StartError{});
  work.reset();
  runtime.stop();
  for (auto& t : runtime_threads) t.join();
  // Destroying a joinable std::thread ends the process, so each feeder is joined here.
  for (auto& f : feeders) f.join();
  return 0;
}
