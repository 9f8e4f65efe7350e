// The student's own model providers and the coding plans, as the page sees
// them: the records, the four provider commands, the plan list and the
// coding-plan sign-in, and the reload of the running local service after a
// change. No record here carries an API key; the page learns only whether a
// credential is stored ("signedIn").
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "edu-gateway/src/providers/plans.hpp"
#include "edu-gateway/src/providers/providers.hpp"
#include "src/commands/kinds.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace server {
struct ServerReadyData;
}

namespace edu::session {

class State;

BOOST_DEFINE_ENUM_CLASS(EduProviderProtocol, openai, anthropic)

// Written and read as "openai-chatgpt", "bigmodel-coding", "zai-coding",
// "kimi-code", "kimi-code-intl".
enum class EduPlanVendor { openai_chatgpt, bigmodel_coding, zai_coding, kimi_code, kimi_code_intl };

struct EduPlanEndpoint {
  EduProviderProtocol protocol = EduProviderProtocol::openai;
  std::string base_url;
};
BOOST_DESCRIBE_STRUCT(EduPlanEndpoint, (), (protocol, base_url))

struct EduPlanSpec {
  EduPlanVendor id = EduPlanVendor::openai_chatgpt;
  std::string name;
  std::string region;
  std::string auth;  // "openai-siwc" or "api-key"
  std::vector<EduPlanEndpoint> endpoints;
  std::optional<std::string> usage_url;
  std::string docs_url;
  std::string disclosure_key;
  bool batch_allowed = false;
};
BOOST_DESCRIBE_STRUCT(EduPlanSpec, (),
                      (id, name, region, auth, endpoints, usage_url, docs_url, disclosure_key, batch_allowed))

// The argument of edu_provider_save. Neither trimmed nor checked here.
struct EduCustomProviderInput {
  std::optional<std::string> id;
  std::string name;
  EduProviderProtocol protocol = EduProviderProtocol::openai;
  std::string base_url;
  std::optional<support::Secret> api_key;
  std::vector<std::string> models;
  std::optional<EduPlanVendor> plan;
};
BOOST_DESCRIBE_STRUCT(EduCustomProviderInput, (), (id, name, protocol, base_url, api_key, models, plan))

struct EduCustomProvider {
  std::string id;
  std::string name;
  EduProviderProtocol protocol = EduProviderProtocol::openai;
  std::string base_url;
  std::vector<std::string> models;
  std::optional<EduPlanVendor> plan;
  bool signed_in = false;
  bool operator==(const EduCustomProvider&) const = default;
};
BOOST_DESCRIBE_STRUCT(EduCustomProvider, (), (id, name, protocol, base_url, models, plan, signed_in))

std::string_view vendor_text(EduPlanVendor vendor);
// The page's JSON, read with the texts of the other argument records.
support::Result<EduPlanVendor> read_vendor(const support::json::Json& value);
support::Result<EduProviderProtocol> read_protocol(const support::json::Json& value);
support::Result<EduCustomProviderInput> read_provider_input(const support::json::Json& value);
// The page's record of a provider the store lists.
EduCustomProvider custom(const edu_gateway::providers::Listed& listed);

// The signed-in student's provider store, or "EDU_SIGNED_OUT".
support::Result<edu_gateway::providers::Store> custom_store(State& state);

// The five coding plans in table order.
std::vector<EduPlanSpec> plans_list();

// Asks the running local service to reload its configuration; waits at most
// 2 s for its readiness and skips the request without one. Never fails; a
// failed request is logged as a warning.
runtime::Task<void> reload_engine(host::App& app);
// The reload request: success, or a text without any address or credential.
runtime::Task<support::Status> dispose(host::App& app, server::ServerReadyData service);

// The command bodies.
// The student's own providers, without their keys.
runtime::Task<support::Result<std::vector<EduCustomProvider>>> edu_providers_list(::commands::CallingWebview webview);
// Add or change one of the student's own providers after testing it.
runtime::Task<support::Result<EduCustomProvider>> edu_provider_save(::commands::CallingWebview webview,
                                                                     EduCustomProviderInput input);
// Test one of the student's own providers with its stored credential.
runtime::Task<support::Status> edu_provider_test(::commands::CallingWebview webview, std::string id);
// Remove one of the student's own providers.
runtime::Task<support::Status> edu_provider_remove(::commands::CallingWebview webview, std::string id);
// The coding plans a student may add as providers.
runtime::Task<support::Result<std::vector<EduPlanSpec>>> edu_plans_list(::commands::CallingWebview webview);
// Sign a coding-plan provider in through the vendor's page in the browser.
runtime::Task<support::Status> edu_provider_sign_in(::commands::CallingWebview webview, std::string id);

// How a save tests a provider's API; tests replace it (the default is the
// real connection test).
void set_provider_checker(host::App& app, edu_gateway::providers::Checker checker);

}  // namespace edu::session

namespace nlohmann {

template <>
struct adl_serializer<edu::session::EduPlanVendor> {
  template <class J>
  static void to_json(J& j, edu::session::EduPlanVendor value) {
    j = std::string(edu::session::vendor_text(value));
  }
  template <class J>
  static void from_json(const J& j, edu::session::EduPlanVendor& out) {
    auto read = edu::session::read_vendor(support::json::Json(j));
    if (!read) throw std::invalid_argument(read.error());
    out = *read;
  }
};

// Read from the object form or the array form (6 or 7 elements: "plan" may be
// left out), with the texts of the other argument records.
template <>
struct adl_serializer<edu::session::EduCustomProviderInput> {
  template <class J>
  static void from_json(const J& j, edu::session::EduCustomProviderInput& out) {
    auto read = edu::session::read_provider_input(support::json::Json(j));
    if (!read) throw std::invalid_argument(read.error());
    out = std::move(*read);
  }
};

}  // namespace nlohmann
