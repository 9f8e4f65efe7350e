// The handle of the gateway, its start and its event channel. The parts:
// proxy/connection (listener, connections, request bodies), proxy/admission
// (the gate and the admission steps), proxy/routes (the route table and its
// handlers), proxy/relay (the upstream exchanges), proxy/renewal (the gateway
// key's renewal and the renewal task), proxy/answers (the refusal table, the
// error shapes, writing answers) and proxy/state (the shared state and the
// live session).
#include "edu-gateway/src/proxy/proxy.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "edu-gateway/src/proxy/connection.hpp"
#include "edu-gateway/src/proxy/relay.hpp"
#include "edu-gateway/src/proxy/renewal.hpp"
#include "edu-gateway/src/proxy/state.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"

namespace edu_gateway::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- the handle

// Releasing the handle stops both tasks: the listener's socket closes and its
// wait for a permit is cancelled; the renewal task wakes and sees the flag.
struct Proxy::Tasks {
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<PermitChannel> permits;
  std::weak_ptr<Shared> shared;
  asio::any_io_executor listener_strand;

  explicit Tasks(const asio::any_io_executor& executor) : listener_strand(new_strand(executor)) {}

  void stop() {
    *stopped = true;
    asio::post(listener_strand, [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    permits->cancel();
    if (auto s = shared.lock()) s->signal_changed();
  }
};

std::expected<Proxy, StartError> Proxy::start(asio::any_io_executor executor, ProxyConfig config,
                                              credential::Credential credential, std::shared_ptr<Refresh> refresh,
                                              EventSender events) {
  using Kind = StartError::Kind;
  if (!allowed_origin(config.gateway))
    return std::unexpected(StartError{Kind::invalid_input, "the gateway must be an https origin"});
  const std::pair<const std::optional<Url>*, const char*> services[] = {
      {&config.archive_origin, "the archive service must be an https origin"},
      {&config.image_origin, "the image service must be an https origin"},
      {&config.latex_origin, "the LaTeX service must be an https origin"},
      {&config.citation_origin, "the citation service must be an https origin"},
  };
  for (const auto& [origin_value, message] : services)
    if (*origin_value && !allowed_origin(**origin_value))
      return std::unexpected(StartError{Kind::invalid_input, message});

  auto random = support::crypto::random_bytes(32);
  if (!random) return std::unexpected(StartError{Kind::other, "no system randomness"});
  std::string key_text = support::crypto::base64url_encode(*random);
  std::fill(random->begin(), random->end(), '\0');

  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(StartError{Kind::io, ec.message()});
  const std::uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected(StartError{Kind::io, ec.message()});

  if (!config.client) return std::unexpected(StartError{Kind::other, "the gateway has no HTTP client"});
  auto authorities = support::http::Authorities::read(config.extra_ca_file);
  if (!authorities) return std::unexpected(StartError{Kind::other, authorities.error()});

  auto shared = std::make_shared<Shared>(executor);
  shared->connection_executors = config.connection_executors;
  shared->gateway = origin(config.gateway);
  auto origin_of = [](const std::optional<Url>& u) {
    return u ? std::optional<std::string>(origin(*u)) : std::nullopt;
  };
  shared->archive_origin = origin_of(config.archive_origin);
  shared->image_origin = origin_of(config.image_origin);
  shared->latex_origin = origin_of(config.latex_origin);
  shared->citation_origin = origin_of(config.citation_origin);
  shared->host = "127.0.0.1:" + std::to_string(port);
  shared->user_agent = std::move(config.user_agent);
  shared->local_key = support::Secret(key_text);
  shared->local_bearer = support::Secret("Bearer " + key_text);
  std::fill(key_text.begin(), key_text.end(), '\0');
  shared->upstream_limit = config.upstream_limit;
  shared->body_time_limit = config.body_time_limit;
  shared->body_limit = config.body_limit;
  shared->archive_body_limit = config.archive_body_limit;
  shared->latex_body_limit = config.latex_body_limit;
  shared->citation_body_limit = config.citation_body_limit;
  shared->resolver = std::move(config.resolver);
  shared->refresh = std::move(refresh);
  shared->events = std::move(events);
  shared->client = std::move(config.client);
  shared->authorities = std::move(*authorities);
  if (config.pooled_upstream) {
    support::http::UpstreamOptions pool;
    pool.authorities = shared->authorities;
    auto pooled = support::http::Upstream::create(*shared->client, std::move(pool));
    if (!pooled) return std::unexpected(StartError{Kind::other, pooled.error()});
    shared->pooled = std::move(*pooled);
  }
  shared->clock = config.clock ? std::move(config.clock) : support::Clock::system();
  shared->limits = config.limits;
  shared->live.gateway_key = std::make_shared<const support::Secret>(std::move(credential.key));
  shared->live.expires_at = credential.expires_at;
  shared->live.session_expires_at = credential.session_expires_at;

  auto tasks = std::make_shared<Tasks>(executor);
  tasks->acceptor = acceptor;
  tasks->permits = std::make_shared<PermitChannel>(executor, shared->limits.connections);
  tasks->shared = shared;
  runtime::spawn_on(tasks->listener_strand, accept(shared, acceptor, tasks->permits, tasks->stopped),
                    "edu-gateway accept");
  runtime::spawn_on(new_strand(executor), schedule(shared, tasks->stopped), "edu-gateway schedule");
  return Proxy(std::move(shared), std::move(tasks), port);
}

Proxy::Proxy(std::shared_ptr<Shared> shared, std::shared_ptr<Tasks> tasks, std::uint16_t port)
    : shared_(std::move(shared)), tasks_(std::move(tasks)), port_(port) {}
Proxy::Proxy(Proxy&&) noexcept = default;
Proxy& Proxy::operator=(Proxy&& other) noexcept {
  if (this != &other) {
    if (tasks_) tasks_->stop();
    shared_ = std::move(other.shared_);
    tasks_ = std::move(other.tasks_);
    port_ = other.port_;
  }
  return *this;
}
Proxy::~Proxy() {
  if (tasks_) tasks_->stop();
}

std::string Proxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::optional<std::string> Proxy::system_proxy_url() const {
  if (!shared_->resolver) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port_) + "/internal/system-proxy";
}

const support::Secret& Proxy::local_key() const { return shared_->local_key; }
std::uint16_t Proxy::port() const { return port_; }

std::uint64_t Proxy::epoch() const {
  std::lock_guard lock(shared_->live_mutex);
  return shared_->live.epoch;
}

bool Proxy::is_closed() const {
  std::lock_guard lock(shared_->live_mutex);
  return shared_->live.closed;
}

void Proxy::close() {
  {
    std::lock_guard lock(shared_->live_mutex);
    shared_->live.gateway_key.reset();
    shared_->live.archive_bearer.reset();
    shared_->live.closed = true;
    ++shared_->live.generation;
  }
  shared_->signal_changed();
}

void Proxy::replace_credential(credential::Credential credential) {
  {
    std::lock_guard lock(shared_->live_mutex);
    shared_->live.gateway_key = std::make_shared<const support::Secret>(std::move(credential.key));
    shared_->live.archive_bearer.reset();
    shared_->live.closed = false;
    ++shared_->live.generation;
    ++shared_->live.epoch;
    shared_->live.expires_at = credential.expires_at;
    shared_->live.session_expires_at = credential.session_expires_at;
  }
  shared_->signal_changed();
}

void Proxy::set_archive_bearer(std::optional<support::Secret> bearer) {
  std::lock_guard lock(shared_->live_mutex);
  shared_->live.archive_bearer = bearer ? std::make_shared<const support::Secret>(std::move(*bearer)) : nullptr;
  ++shared_->live.epoch;
}

}  // namespace edu_gateway::proxy
