// The rows of the gateway's route table. A row says which requests it takes (path,
// exact or as a prefix, and the methods that choose it), how its answers look
// (log label, error shape, no-store), the service its requests go to, the
// admission steps its request passes in order (each with the refusal it gives),
// and the handler that reads the body and hands the request to its upstream.
// The services are a table of their own, one row per service, which the route
// rows point to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "edu-gateway/src/proxy/answers.hpp"
#include "edu-gateway/src/proxy/exchange.hpp"
#include "edu-gateway/src/proxy/state.hpp"

namespace edu_gateway::proxy {

// Methods as a set.
enum Method : std::uint8_t { get = 1, post = 2, put = 4, head = 8, any_method = 0xFF };

// The method's bit; 0 for a method no route names.
Method method_of(boost::beast::http::verb verb);

// Where a route's requests go.
enum class Service : std::uint8_t { model, latex, citation, image, archive, system_proxy };

// What a service takes from the gateway's settings: one row per service.
struct ServiceRow {
  Service service;
  // The address of an outside service (LaTeX, citation, image, archive), none
  // while it is not configured; the model gateway and the system-proxy route
  // have none.
  const std::optional<std::string>& (*origin)(const Shared& s);
  // Whether its routes take requests at all.
  bool (*configured)(const Shared& s);
  // The largest request body, and the time it may take to arrive.
  std::uint64_t (*body_limit)(const Shared& s);
  std::chrono::milliseconds (*body_time)(const Shared& s);
};

// One admission check; the row's step names the refusal it gives.
enum class Check : std::uint8_t {
  configured,             // the route's service is configured
  method,                 // the method is one of the row's `allowed`
  no_query,               // the target has no query string
  local_key,              // exactly one local credential, and the right one
  session_key,            // the session is open with a gateway key (its epoch is kept)
  session_bearer,         // the session is open with an account bearer (its epoch is kept)
  json_type,              // a single JSON content type
  anthropic_version,      // "anthropic-version" absent or the one supported
  declared_length,        // a declared length within the service's body limit
  small_declared_length,  // a single declared length below 4097 (system-proxy questions)
  archive_target,         // a blob (GET, PUT, HEAD) or record (POST) of the archive
};

struct Step {
  Check check;
  Refusal refusal;
};

struct Route;

// What admission found: the epoch of the session the request was admitted in.
struct Admitted {
  std::uint64_t epoch = 0;
};

using Handler = boost::asio::awaitable<Served> (*)(Exchange& x, const Route& route, Admitted admitted);

struct Route {
  std::string_view path;
  bool prefix;     // `path` is a prefix of the paths taken
  Method select;   // the methods that choose this row; others look further
  Method allowed;  // the methods the `method` step admits
  Where where;     // log label and error shape
  bool no_store;   // every answer carries "cache-control: no-store"
  const ServiceRow& service;
  std::span<const Step> steps;
  Handler handler;
  std::string_view upstream_path = {};  // the path at the service, when it differs
};

}  // namespace edu_gateway::proxy
