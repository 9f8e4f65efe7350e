// The student's own model providers: the provider record with its JSON form,
// the input rules every provider passes before it is saved, the store of the
// three files under the student root, and the engine provider file derived
// from the saved list.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/providers/plans.hpp"
#include "edu-gateway/src/providers/protocol.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace support::http {
class Client;
}

namespace edu_gateway::providers {

template <class T>
using Expected = std::expected<T, error::EduError>;

// Custom API, or the coding plan of one vendor. Written flattened into the
// provider object as "kind" (and "vendor" for a plan).
class Kind {
 public:
  struct Api {
    bool operator==(const Api&) const = default;
  };
  struct CodingPlan {
    plans::Vendor vendor;
    bool operator==(const CodingPlan&) const = default;
  };

  Kind() = default;
  Kind(Api api) : value_(api) {}
  Kind(CodingPlan plan) : value_(plan) {}

  bool is_api() const { return std::holds_alternative<Api>(value_); }
  // The vendor of a coding plan; nothing for a custom API.
  std::optional<plans::Vendor> vendor() const;
  bool operator==(const Kind&) const = default;

 private:
  std::variant<Api, CodingPlan> value_;
};

// What a provider object says about its kind, before it is judged.
struct KindWire {
  std::optional<std::string> kind;
  std::optional<plans::Vendor> vendor;
};

// Absent, null or "api" gives a custom API (any vendor ignored); "coding-plan"
// needs a vendor; anything else is unreadable (the error text says why).
std::expected<Kind, std::string> to_kind(const KindWire& wire);

// One saved provider. JSON members in declared order: "id", "name",
// "protocol", "baseUrl", "models", "kind" and, for a plan, "vendor".
struct Provider {
  std::string id;
  std::string name;
  Protocol protocol = Protocol::openai;
  std::string base_url;
  std::vector<std::string> models;
  Kind kind;

  // A coding plan whose vendor signs in through the browser.
  bool oauth() const;
  bool operator==(const Provider&) const = default;
};

// Read as its saved record (other keys ignored, the members in order, refused
// in the JSON library's words), then its kind judged by to_kind.
void to_json(nlohmann::ordered_json& j, const Provider& provider);
void to_json(nlohmann::json& j, const Provider& provider);
void from_json(const nlohmann::json& j, Provider& provider);
void from_json(const nlohmann::ordered_json& j, Provider& provider);

// The content of "providers.json".
struct Saved {
  std::vector<Provider> providers;
};

// One listed provider: the record and whether "auth.json" holds a usable
// credential for its id.
struct Listed {
  Provider provider;
  bool has_key = false;
};

// What a save is given (the key travels separately).
struct ProviderInput {
  std::optional<std::string> id;
  std::string name;
  std::string base_url;  // may be empty for a coding plan
  std::vector<std::string> models;
  std::optional<plans::Vendor> plan;
  Protocol protocol = Protocol::openai;
};

// ---- Input rules; every refusal is "EDU_INVALID_INPUT". ----

// Trimmed; 1 to 40 characters; no control character, "{" or "}".
Expected<std::string> name(std::string_view text);
// Trimmed entries of 1 to 128 bytes of [A-Za-z0-9+-./:@_]; repeats dropped;
// 1 to 32 models.
Expected<std::vector<std::string>> models(const std::vector<std::string>& entries);
// Trimmed; 1 to 1024 bytes, each 0x21 to 0x7E.
Expected<support::Secret> api_key(std::string_view text);
// An absolute https URL (http only for 127.0.0.1 and localhost) without user
// info, query or fragment, serialised and without trailing "/"; at most 512 bytes.
Expected<std::string> base_url(std::string_view text);
// "custom-1" ... "custom-8", in slot order.
const std::vector<std::string>& slot_ids();

// Without a vendor the base-URL rule; with one, the vendor's endpoint for the
// protocol when the trimmed text is empty or names it ("EDU_PLAN_ENDPOINT"
// otherwise, also when the vendor offers no endpoint for the protocol).
Expected<std::string> plan_base_url(std::optional<plans::Vendor> vendor, Protocol protocol, std::string_view text);

// ---- The engine provider file "ridavavoviz.json". ----

// The address of the local service's configuration schema (a setting).
inline constexpr std::string_view engine_schema_url = "https://orvella.app/config.json";

// The value of the engine provider file for the saved providers. Holds no key.
nlohmann::json engine_config(const std::vector<Provider>& providers);

// ---- The store. ----

// Replaces `path` with `bytes` through a temporary file of its own (created
// exclusively, owner-only, never through a link), flushed and renamed into
// place; missing folders are created owner-only. On failure the old file stays
// and no temporary file is left. Failures are "EDU_INTERNAL".
Expected<void> private_write(const std::filesystem::path& path, std::string_view bytes);

class Store {
 public:
  // How the store replaces a file; `private_write` unless a test injects faults.
  using Writer = std::function<Expected<void>(const std::filesystem::path&, std::string_view)>;

  // Builds the three paths under the student root; touches no file.
  Store(const std::filesystem::path& student_root, std::string_view data_dir, Writer writer = private_write);

  const std::filesystem::path& providers_path() const { return providers_; }
  const std::filesystem::path& engine_path() const { return engine_; }
  const std::filesystem::path& credentials_path() const { return credentials_; }

  // The saved providers, in file order, each with its key flag.
  Expected<std::vector<Listed>> list() const;
  // Checks the input, assigns the id, stores the key (if given) and rewrites
  // "providers.json" and "ridavavoviz.json". Returns the saved provider.
  Expected<Provider> save(const ProviderInput& input, const std::optional<support::Secret>& key) const;
  // Drops the provider and its "auth.json" entry.
  Expected<void> remove(std::string_view id) const;
  // Rewrites "providers.json" and "ridavavoviz.json" from the saved list.
  Expected<void> sync() const;
  // The "key" text of the id's entry in "auth.json", whatever its type.
  Expected<std::optional<support::Secret>> stored_key(std::string_view id) const;

  // The list in "providers.json"; a missing file is an empty list.
  Expected<std::vector<Provider>> saved() const;
  // The object in "auth.json"; a missing file is an empty object.
  Expected<nlohmann::json> credentials() const;
  // An "api" entry with a non-empty "key" or an "oauth" entry with a non-empty "refresh".
  static bool has_key(const nlohmann::json& credentials, std::string_view id);
  // Stores {"key", "type": "api"} under the id, or removes the id's entry.
  Expected<void> set_key(const std::filesystem::path& credentials_path, std::string_view id,
                         const std::optional<support::Secret>& key) const;
  // Writes "providers.json", then the engine provider file.
  Expected<void> write(const std::vector<Provider>& providers) const;

 private:
  std::filesystem::path providers_;
  std::filesystem::path engine_;
  std::filesystem::path credentials_;
  Writer writer_;
};

// ---- The connection test and the save that runs it. ----

// Settings of the test's requests. The limits are the test's own; the
// certificate file is a setting (extra authorities trusted besides the system's).
struct CheckOptions {
  // The client the requests go through (the application's); none: the test
  // cannot run ("EDU_INTERNAL").
  std::shared_ptr<support::http::Client> client = nullptr;
  std::optional<std::filesystem::path> extra_ca_file = std::nullopt;
  std::chrono::milliseconds connect_limit{std::chrono::seconds{10}};
  std::chrono::milliseconds request_limit{std::chrono::seconds{20}};  // sending to the answer head
};

// Tests an endpoint and key: GET <base>/models, and only when that answers 404
// (and a model is given) one chat request for the model. 2xx passes; 401/403
// "EDU_PROVIDER_KEY_REJECTED"; no answer "EDU_PROVIDER_UNREACHABLE"; anything
// else "EDU_PROVIDER_FAILED". Answer bodies are never read; nothing is logged.
boost::asio::awaitable<Expected<void>> check(std::string base_url, support::Secret key, Protocol protocol,
                                             std::optional<std::string> model, CheckOptions options = {});

// The connection test a save runs (`check` with its default settings unless a
// caller supplies another).
using Checker = std::function<boost::asio::awaitable<Expected<void>>(
    std::string base_url, support::Secret key, Protocol protocol, std::optional<std::string> model)>;

// Saves after a successful connection test. A browser sign-in plan takes no key
// and is not tested; otherwise the given key, or the one stored for the id, is
// tested against the resolved endpoint with the first model, and nothing is
// written when the test fails. A stored key that was only reused is not
// written again.
boost::asio::awaitable<Expected<Provider>> save_checked(Store store, ProviderInput input,
                                                        std::optional<support::Secret> key, Checker checker = {});

}  // namespace edu_gateway::providers

template <>
struct support::json::Reader<edu_gateway::providers::Provider> {
  static Status read(const Json& j, edu_gateway::providers::Provider& out);
};
