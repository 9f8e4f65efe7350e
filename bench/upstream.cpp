// bench-upstream: the loopback HTTPS stand-in upstream that bench/gateway-compare
// puts behind the gateway, nginx and direct requests alike.
//
//   bench-upstream [--threads N] [--stream-mib M] [--chunk-bytes B]
//
// Answers GET /v1/models with a small JSON body and POST /v1/chat/completions
// (and GET /stream, for load tools that only send GET) with a chunked
// text/event-stream answer of M MiB, made chunk by chunk as it is written.
// Prints one JSON line {"port", "caFile"} and serves until SIGTERM or SIGINT;
// the certificate authority file goes away with it.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/harness/https_stand_in.hpp"
#include "support/json.hpp"

namespace {

int usage(std::string_view why) {
  if (!why.empty()) std::cerr << "bench-upstream: " << why << "\n";
  std::cerr << "usage: bench-upstream [--threads N] [--stream-mib M] [--chunk-bytes B]\n"
               "  Serves GET /v1/models (small JSON) and POST /v1/chat/completions or GET /stream\n"
               "  (a chunked event stream of M MiB, default 4, in chunks of B bytes, default 16384)\n"
               "  over HTTPS on 127.0.0.1 with N threads (default 2). Prints {\"port\",\"caFile\"}\n"
               "  and serves until SIGTERM or SIGINT.\n";
  return why.empty() ? 0 : 2;
}

bool number(const char* text, unsigned long& out) {
  char* end = nullptr;
  out = std::strtoul(text, &end, 10);
  return end && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long threads = 2, stream_mib = 4, chunk_bytes = 16384;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage({});
    if (i + 1 >= argc) return usage(std::string(arg) + " takes a value");
    unsigned long* target = arg == "--threads"       ? &threads
                            : arg == "--stream-mib"  ? &stream_mib
                            : arg == "--chunk-bytes" ? &chunk_bytes
                                                     : nullptr;
    if (!target) return usage("unknown option " + std::string(arg));
    if (!number(argv[++i], *target)) return usage(std::string(arg) + " takes a positive number, not " + argv[i]);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the serving threads inherit the mask

  test_support::HttpsStandIn upstream(static_cast<unsigned>(threads));
  upstream.record(false);
  upstream.on("/v1/models", test_support::Reply::json(
                                200, R"({"data":[{"id":"openai/gpt-6-luna","object":"model"}],"object":"list"})"));
  const auto chunk = std::make_shared<const std::string>(chunk_bytes, 'x');
  const std::size_t chunks = (stream_mib << 20) / chunk_bytes;
  auto streamed = [chunk, chunks](const test_support::ReceivedRequest&) {
    auto left = std::make_shared<std::size_t>(chunks);
    return test_support::Reply::generated(200, "text/event-stream", [chunk, left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      --*left;
      return *chunk;
    });
  };
  upstream.on("/v1/chat/completions", streamed);
  upstream.on("/stream", streamed);
  std::cout << nlohmann::json{{"port", upstream.port()}, {"caFile", upstream.ca_file().string()}}.dump() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
