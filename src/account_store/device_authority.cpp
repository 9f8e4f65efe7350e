#include "src/account_store/device_authority.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>

#include "src/account_store/license_vault.hpp"
#include "support/net/http_client.hpp"
#include "support/json.hpp"

namespace device_authority {

namespace {

using namespace std::chrono_literals;
namespace http = support::http;

// Wipes a buffer that held an answer of the account service.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct Identity {
  std::string account;
  std::optional<std::string> user;
};

bool identifier_chars(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The identifier of an "account" or "user" member: absent or null gives none;
// an object without a text "id", or any other type, is an invalid answer.
Outcome<std::optional<std::string>> member_id(const support::json::Json& me, const char* key) {
  auto found = me.find(key);
  if (found == me.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_object()) return std::unexpected(Failure::InvalidResponse);
  auto id = found->find("id");
  if (id == found->end() || !id->is_string()) return std::unexpected(Failure::InvalidResponse);
  return std::optional<std::string>(id->get<std::string>());
}

Outcome<Identity> read_me(std::string_view body) {
  auto parsed = support::json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(Failure::InvalidResponse);
  const auto& me = *parsed;
  auto authenticated = me.find("authenticated");
  if (authenticated == me.end() || !authenticated->is_boolean()) return std::unexpected(Failure::InvalidResponse);
  auto account = member_id(me, "account");
  auto user = member_id(me, "user");
  if (!account || !user) return std::unexpected(Failure::InvalidResponse);
  if (!authenticated->get<bool>()) return std::unexpected(Failure::Rejected);
  if (!*account || account->value().empty() || account->value().size() > 200 || !identifier_chars(**account))
    return std::unexpected(Failure::InvalidResponse);
  Identity out{**account, std::nullopt};
  if (*user && user->value().starts_with("usr_") && user->value().size() <= 200 && identifier_chars(**user))
    out.user = **user;
  return out;
}

Failure transport(const http::Error& error) {
  if (error.kind == http::ErrorKind::timed_out) return Failure::TimedOut;
  if (error.kind == http::ErrorKind::too_large) return Failure::ResponseTooLarge;
  return Failure::Unavailable;
}

bool header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

runtime::Task<Outcome<Identity>> request(std::shared_ptr<http::Client> client,
                                         std::shared_ptr<const http::Authorities> authorities, std::string url,
                                         support::Secret token, std::string device_id,
                                         std::chrono::milliseconds limit) {
  if (!header_value(token.expose()) || !header_value(device_id)) co_return std::unexpected(Failure::Credentials);
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers.emplace_back("x-license-token", token.expose(), true);
  r.headers.emplace_back("x-device-id", device_id, true);
  r.headers.emplace_back("Accept", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("User-Agent", kUserAgent);
  r.total_limit = limit;
  r.max_body = kMaxAnswer;
  r.no_proxy = true;
  r.authorities = std::move(authorities);
  r.connect_limit = limit;
  auto opening = client->open(std::move(r), limit);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(transport(opened.error()));
  auto& stream = **opened;
  const int status = stream.head().status;
  if (status == 401 || status == 403) co_return std::unexpected(Failure::Rejected);
  if (status != 200) co_return std::unexpected(Failure::Unavailable);
  if (auto length = stream.head().first("content-length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > kMaxAnswer))
      co_return std::unexpected(Failure::ResponseTooLarge);
  }
  Wiped body;
  body.bytes.reserve(4096);
  for (;;) {
    auto reading = stream.next(limit);
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(transport(piece.error()));
    if (!*piece) break;
    Wiped chunk{std::move(**piece)};
    if (body.bytes.size() + chunk.bytes.size() > kMaxAnswer) co_return std::unexpected(Failure::ResponseTooLarge);
    // Growing could leave a copy behind: keep the buffer at its final size.
    if (body.bytes.capacity() < body.bytes.size() + chunk.bytes.size()) {
      Wiped larger;
      larger.bytes.reserve(kMaxAnswer);
      larger.bytes = body.bytes;
      std::swap(larger.bytes, body.bytes);
    }
    body.bytes += chunk.bytes;
  }
  co_return read_me(body.bytes);
}

std::chrono::nanoseconds remaining(const ClockReading& now, const ClockReading& deadline) {
  const auto mono = deadline.monotonic - now.monotonic;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.wall - now.wall);
  return std::min<std::chrono::nanoseconds>(mono, wall);
}

}  // namespace

const char* name(Failure failure) {
  switch (failure) {
    case Failure::NoCredentials:
      return "NoCredentials";
    case Failure::Credentials:
      return "Credentials";
    case Failure::Unavailable:
      return "Unavailable";
    case Failure::Rejected:
      return "Rejected";
    case Failure::InvalidResponse:
      return "InvalidResponse";
    case Failure::ResponseTooLarge:
      return "ResponseTooLarge";
    case Failure::TimedOut:
      return "TimedOut";
    case Failure::Changed:
      return "Changed";
    case Failure::Expired:
      return "Expired";
    case Failure::Busy:
      return "Busy";
    case Failure::Persistence:
      return "Persistence";
    case Failure::Closed:
      return "Closed";
  }
  return "Unknown";
}

// ---- credentials and clocks ----

Outcome<Credentials> Credentials::make(support::Secret token, std::string device_id) {
  if (!license_vault::visible_ascii(token.expose(), license_vault::kMaxLicenseToken) ||
      !license_vault::visible_ascii(device_id, license_vault::kMaxDeviceId))
    return std::unexpected(Failure::Credentials);
  return Credentials(std::move(token), std::move(device_id));
}

bool Credentials::matches(const Credentials& other) const {
  return token_ == other.token_ && device_id_ == other.device_id_;
}

ClockReading Monotonic::now() const { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

// ---- the shared state ----

struct Grant {
  Credentials credentials;
  std::string account;
  ClockReading deadline;
  ClockReading last_seen;
};

struct State {
  std::optional<std::uint64_t> pending;
  std::optional<std::uint64_t> changing;
  std::optional<Grant> grant;
  std::uint64_t epoch = 0;
  bool persistence_failed = false;
  bool closed = false;
};

struct Inner {
  Inner(std::shared_ptr<CredentialSource> s, Options o, std::shared_ptr<const http::Authorities> a)
      : url(o.origin + "/api/me"),
        options(std::move(o)),
        source(std::move(s)),
        client(options.client),
        authorities(std::move(a)),
        epochs(runtime::watch<std::uint64_t>(0).first) {}

  std::string url;
  Options options;
  std::shared_ptr<CredentialSource> source;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<const http::Authorities> authorities;  // the account service's own, when it has one
  runtime::WatchSender<std::uint64_t> epochs;
  std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex;
  State state;

  // Held for every look at the state. A holder that leaves by an exception may
  // have left the state half updated: the authority is closed from then on.
  class Locked {
   public:
    explicit Locked(Inner& inner) : inner_(inner), lock_(inner.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~Locked() {
      if (std::uncaught_exceptions() > exceptions_) inner_.state.closed = true;
    }
    State* operator->() { return &inner_.state; }

   private:
    Inner& inner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // With the lock held.
  void raise() {
    if (state.epoch == std::numeric_limits<std::uint64_t>::max()) {
      state.closed = true;
      return;
    }
    ++state.epoch;
    epochs.send(state.epoch);
  }
  void drop() {
    state.grant.reset();
    state.pending.reset();
    raise();
  }
  std::optional<Failure> refusal() const {
    if (state.closed) return Failure::Closed;
    if (state.changing) return Failure::Busy;
    if (state.persistence_failed) return Failure::Persistence;
    return std::nullopt;
  }
  void expire() {
    if (!state.grant) return;
    const auto now = options.clock->now();
    auto& g = *state.grant;
    if (now.monotonic < g.last_seen.monotonic || now.wall < g.last_seen.wall ||
        remaining(now, g.deadline).count() <= 0) {
      drop();
    } else {
      g.last_seen = now;
    }
  }
};

namespace {

// Drops the grant of an abandoned verification, when it is still the one in flight.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Inner> inner, std::uint64_t epoch) : inner_(std::move(inner)), epoch_(epoch) {}
  ~PendingGuard() {
    Inner::Locked s(*inner_);
    if (s->pending == epoch_) inner_->drop();
  }

 private:
  std::shared_ptr<Inner> inner_;
  std::uint64_t epoch_;
};

// The first of the request and an epoch change to report wins.
struct Race {
  std::mutex mutex;
  std::optional<runtime::OneshotSender<Outcome<Identity>>> tx;
  void deliver(Outcome<Identity> outcome) {
    std::optional<runtime::OneshotSender<Outcome<Identity>>> sender;
    {
      std::lock_guard lock(mutex);
      sender = std::move(tx);
      tx.reset();
    }
    if (sender) sender->send(std::move(outcome));
  }
};

}  // namespace

// ---- the authority ----

Outcome<Authority> Authority::create(std::shared_ptr<CredentialSource> source, Options options) {
  if (!options.clock) options.clock = std::make_shared<Monotonic>();
  if (!options.timer_clock) options.timer_clock = support::Clock::system();
  if (!options.client) return std::unexpected(Failure::Unavailable);
  auto authorities = http::Authorities::read(options.extra_ca_file);
  if (!authorities) return std::unexpected(Failure::Unavailable);
  return Authority(std::make_shared<Inner>(std::move(source), std::move(options), std::move(*authorities)));
}

runtime::Task<Outcome<Permit>> Authority::verify() const {
  auto inner = inner_;
  std::uint64_t epoch = 0;
  ClockReading start;
  std::optional<Credentials> sent;
  std::optional<runtime::WatchReceiver<std::uint64_t>> epochs;
  {
    Inner::Locked s(*inner);
    if (auto refused = inner->refusal()) co_return std::unexpected(*refused);
    inner->drop();
    epoch = s->epoch;
    if (s->closed) co_return std::unexpected(Failure::Closed);
    auto read = inner->source->read();
    if (!read) co_return std::unexpected(Failure::Credentials);
    if (!*read) co_return std::unexpected(Failure::NoCredentials);
    sent.emplace(std::move(**read));
    s->pending = epoch;
    start = inner->options.clock->now();
    epochs.emplace(inner->epochs.subscribe());
  }
  PendingGuard pending(inner, epoch);

  auto [tx, rx] = runtime::oneshot<Outcome<Identity>>();
  auto race = std::make_shared<Race>();
  race->tx.emplace(std::move(tx));
  inner->in_flight->fetch_add(1);
  runtime::spawn(
      [race, client = inner->client, authorities = inner->authorities, url = inner->url, token = sent->token(),
       device = sent->device_id(), limit = inner->options.timeout,
       in_flight = inner->in_flight]() -> runtime::Task<void> {
        struct Done {
          std::shared_ptr<std::atomic<int>> count;
          ~Done() { count->fetch_sub(1); }
        } done{in_flight};
        auto asked = request(client, authorities, url, token, device, limit);
        race->deliver(co_await std::move(asked));
      },
      "device_authority::request");
  runtime::spawn(
      [race, watching = std::move(*epochs), epoch]() mutable -> runtime::Task<void> {
        // Any change (or the authority's end) while the request is out ends it.
        while (watching.borrow_and_update() == epoch) {
          auto changed = watching.changed();
          if (!co_await std::move(changed)) break;
        }
        race->deliver(std::unexpected(Failure::Changed));
      },
      "device_authority::epoch");
  auto receive = rx.recv();
  auto raced = runtime::with_timeout(inner->options.timer_clock, inner->options.timeout, std::move(receive));
  auto arrived = co_await std::move(raced);
  race->deliver(std::unexpected(Failure::TimedOut));  // ends the watcher's claim, if still open
  Outcome<Identity> outcome = std::unexpected(Failure::TimedOut);
  if (arrived && *arrived) outcome = std::move(**arrived);

  Inner::Locked s(*inner);
  if (s->epoch != epoch || s->pending != epoch) co_return std::unexpected(Failure::Changed);
  if (auto refused = inner->refusal()) co_return std::unexpected(*refused);
  auto again = inner->source->read();
  if (!again) {
    inner->drop();
    co_return std::unexpected(Failure::Credentials);
  }
  if (!*again || !(*again)->matches(*sent)) {
    inner->drop();
    co_return std::unexpected(Failure::Changed);
  }
  if (!outcome) {
    const auto failure = outcome.error();
    inner->drop();
    co_return std::unexpected(failure);
  }
  const auto now = inner->options.clock->now();
  const auto lifetime = std::chrono::duration_cast<std::chrono::system_clock::duration>(inner->options.grant_lifetime);
  ClockReading deadline{start.monotonic + inner->options.grant_lifetime, start.wall};
  const bool wall_fits = start.wall.time_since_epoch() <= std::chrono::system_clock::duration::max() - lifetime;
  if (wall_fits) deadline.wall = start.wall + lifetime;
  if (wall_fits && now.monotonic >= start.monotonic && now.wall >= start.wall && now.monotonic < deadline.monotonic &&
      now.wall < deadline.wall) {
    s->grant.emplace(Grant{*sent, outcome->account, deadline, now});
    s->pending.reset();
    co_return Permit{outcome->account, outcome->user, inner, epoch};
  }
  inner->drop();
  co_return std::unexpected(Failure::Expired);
}

Outcome<void> Authority::check(const Permit& permit) const {
  if (permit.authority.lock() != inner_) return std::unexpected(Failure::Changed);
  Inner::Locked s(*inner_);
  inner_->expire();
  if (auto refused = inner_->refusal()) return std::unexpected(*refused);
  if (s->epoch != permit.epoch || !s->grant || s->grant->account != permit.account)
    return std::unexpected(Failure::Changed);
  auto read = inner_->source->read();
  if (!read) {
    inner_->drop();
    return std::unexpected(Failure::Credentials);
  }
  if (!*read || !(*read)->matches(s->grant->credentials)) {
    inner_->drop();
    return std::unexpected(Failure::Changed);
  }
  return {};
}

runtime::Task<void> Authority::until_invalid(Permit permit) const {
  auto inner = inner_;
  auto epochs = inner->epochs.subscribe();
  for (;;) {
    if (!check(permit)) co_return;
    std::chrono::nanoseconds wait;
    {
      Inner::Locked s(*inner);
      if (s->epoch != permit.epoch || !s->grant) co_return;
      const auto now = inner->options.clock->now();
      if (now.monotonic < s->grant->last_seen.monotonic || now.wall < s->grant->last_seen.wall) co_return;
      const auto left = remaining(now, s->grant->deadline);
      if (left.count() <= 0) co_return;
      wait = std::min<std::chrono::nanoseconds>(left, 1s);
    }
    auto changed = epochs.changed();
    auto waited = runtime::with_timeout(inner->options.timer_clock, wait, std::move(changed));
    co_await std::move(waited);
  }
}

void Authority::invalidate() const {
  Inner::Locked s(*inner_);
  if (s->closed) return;
  inner_->drop();
}

void Authority::shutdown() const {
  Inner::Locked s(*inner_);
  if (s->closed) return;
  // Waiters see the end as one more change; from then on every answer is Closed.
  s->closed = true;
  inner_->drop();
}

Outcome<Change> Authority::begin_change() const {
  Inner::Locked s(*inner_);
  if (!s->closed) inner_->drop();
  if (s->closed) return std::unexpected(Failure::Closed);
  if (s->changing) return std::unexpected(Failure::Busy);
  s->changing = s->epoch;
  return Change(inner_, s->epoch);
}

Outcome<void> Authority::finish_change(Change& change, bool persisted) const {
  if (change.authority_.lock() != inner_) return std::unexpected(Failure::Changed);
  Inner::Locked s(*inner_);
  if (s->changing != change.epoch_) return std::unexpected(Failure::Changed);
  change.finished_ = true;
  s->changing.reset();
  s->persistence_failed = !persisted;
  inner_->drop();
  if (s->closed) return std::unexpected(Failure::Closed);
  if (!persisted) return std::unexpected(Failure::Persistence);
  return {};
}

runtime::WatchReceiver<std::uint64_t> Authority::subscribe() const { return inner_->epochs.subscribe(); }

int Authority::requests_in_flight() const { return inner_->in_flight->load(); }

// ---- the change guard ----

Change::Change(Change&& other) noexcept
    : authority_(std::move(other.authority_)), epoch_(other.epoch_), finished_(std::exchange(other.finished_, true)) {}

Change::~Change() {
  if (finished_) return;
  auto inner = authority_.lock();
  if (!inner) return;
  Inner::Locked s(*inner);
  if (s->changing != epoch_) return;
  s->changing.reset();
  s->persistence_failed = true;
  inner->drop();
}

}  // namespace device_authority
