/*
 * Holds the plan vendors as a table built once from default settings and answers lookups on it by
 * vendor and protocol. The enumerator's number is the shared key: it indexes the id list,
 * all_vendors and the table rows, so these must keep one order. is_plan_endpoint goes through
 * endpoint, which goes through spec and table, and the first such call builds the rows. The JSON
 * functions translate between a vendor and its text id and refuse anything else.
 */
#include "edu-gateway/src/providers/plans.hpp"

#include "support/json.hpp"

namespace edu_gateway::plans {

namespace {

using providers::Protocol;

// Position is meaning here: Vendor::kimi_code has the value 3, and element 3 is "kimi-code". A new
// vendor must take the same position in the enumeration, all_vendors and make_table.
constexpr std::array<std::string_view, 5> vendor_ids{"openai-chatgpt", "bigmodel-coding", "zai-coding", "kimi-code",
                                                     "kimi-code-intl"};

std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

template <class J>
void vendor_to_json(J& j, Vendor vendor) {
  j = std::string(vendor_id(vendor));
}

template <class J>
void vendor_from_json(const J& j, Vendor& vendor) {
  // The type is checked first because get_ref throws the JSON library's own exception on a
  // non-string, and callers should see Refused. On either refusal the output vendor is left
  // unchanged.
  if (!j.is_string())
    throw support::json::Refused(
        support::json::fault_text(support::json::Fault::type_error, "vendor must be a string"));
  const auto found = vendor_from_id(j.template get_ref<const std::string&>());
  if (!found)
    throw support::json::Refused(support::json::fault_text(support::json::Fault::other_error, "unknown vendor"));
  vendor = *found;
}

// The architecture name of this build, as the user agent reports it.
constexpr std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// at() throws std::out_of_range if a number outside the enumeration was cast to Vendor.
std::string_view vendor_id(Vendor vendor) { return vendor_ids.at(static_cast<std::size_t>(vendor)); }

// Compares whole ids byte for byte, so "Kimi-Code" yields nullopt. The matching index is then read
// from all_vendors.
std::optional<Vendor> vendor_from_id(std::string_view text) {
  for (std::size_t i = 0; i < vendor_ids.size(); ++i)
    if (vendor_ids[i] == text) return all_vendors[i];
  return std::nullopt;
}

// The JSON library finds these overloads by argument-dependent lookup in the enumeration's
// namespace. Each JSON type needs its own pair; the shared templates keep the two pairs alike.
void to_json(nlohmann::json& j, Vendor vendor) { vendor_to_json(j, vendor); }
void from_json(const nlohmann::json& j, Vendor& vendor) { vendor_from_json(j, vendor); }
void to_json(nlohmann::ordered_json& j, Vendor vendor) { vendor_to_json(j, vendor); }
void from_json(const nlohmann::ordered_json& j, Vendor& vendor) { vendor_from_json(j, vendor); }

// Designated initializers must follow the order in which the members are declared.
Settings Settings::defaults() {
  return Settings{
      .openai_chatgpt = {.api_host = "api.openai.com",
                         .usage_url = "https://chatgpt.com/codex/settings/usage",
                         .docs_url = "https://help.openai.com/en/articles/codex-with-chatgpt-plan"},
      .bigmodel_coding = {.api_host = "open.bigmodel.cn",
                          .usage_url = "https://open.bigmodel.cn/usercenter/apikeys",
                          .docs_url = "https://docs.bigmodel.cn/cn/coding-plan/quick-start"},
      .zai_coding = {.api_host = "api.z.ai",
                     .usage_url = "https://z.ai/manage-apikey/apikey-list",
                     .docs_url = "https://docs.z.ai/devpack/overview"},
      .kimi_code = {.api_host = "api.kimi.com",
                    .usage_url = "https://www.kimi.com/code/console",
                    .docs_url = "https://www.kimi.com/code/docs"},
      .kimi_code_intl = {.api_host = "api.kimi.ai",
                         .usage_url = "https://www.kimi.com/code/console",
                         .docs_url = "https://www.kimi.com/code/docs"},
  };
}

std::vector<Spec> make_table(const Settings& s) {
  const auto glm_endpoints = [](std::string_view host) {
    // The two GLM vendors differ in host only. The openai endpoint comes first, the order the Spec
    // type promises.
    return std::vector<Endpoint>{{https(host, "/api/coding/paas/v4"), Protocol::openai, false},
                                 {https(host, "/api/anthropic"), Protocol::anthropic, false}};
  };
  const auto kimi_endpoints = [](std::string_view host) {
    // The two protocols have different bases: "/coding/v1" for openai and "/coding" for anthropic.
    // A URL ending in "/coding/v1" is therefore not the anthropic endpoint for is_plan_endpoint.
    return std::vector<Endpoint>{{https(host, "/coding/v1"), Protocol::openai, false},
                                 {https(host, "/coding"), Protocol::anthropic, false}};
  };
  // Rows must stand in enumeration order, because spec finds a row by position and does not
  // compare its vendor field. The ChatGPT row has a single endpoint, so asking it for anthropic
  // gives a null pointer.
  return {
      Spec{.vendor = Vendor::openai_chatgpt,
           .name = "ChatGPT Plus / Pro",
           .region = "global",
           .browser_sign_in = true,
           .endpoints = {{https(s.openai_chatgpt.api_host, "/v1"), Protocol::openai, true}},
           .usage_url = s.openai_chatgpt.usage_url,
           .docs_url = s.openai_chatgpt.docs_url,
           .disclosure_key = "openai",
           .batch_allowed = false},
      Spec{.vendor = Vendor::bigmodel_coding,
           .name = "GLM Coding Plan (智谱)",
           .region = "cn",
           .browser_sign_in = false,
           .endpoints = glm_endpoints(s.bigmodel_coding.api_host),
           .usage_url = s.bigmodel_coding.usage_url,
           .docs_url = s.bigmodel_coding.docs_url,
           .disclosure_key = "glm",
           .batch_allowed = false},
      Spec{.vendor = Vendor::zai_coding,
           .name = "GLM Coding Plan (Z.ai)",
           .region = "global",
           .browser_sign_in = false,
           .endpoints = glm_endpoints(s.zai_coding.api_host),
           .usage_url = s.zai_coding.usage_url,
           .docs_url = s.zai_coding.docs_url,
           .disclosure_key = "glm",
           .batch_allowed = false},
      Spec{.vendor = Vendor::kimi_code,
           .name = "Kimi Code (国内)",
           .region = "cn",
           .browser_sign_in = false,
           .endpoints = kimi_endpoints(s.kimi_code.api_host),
           .usage_url = s.kimi_code.usage_url,
           .docs_url = s.kimi_code.docs_url,
           .disclosure_key = "kimi",
           .batch_allowed = false},
      Spec{.vendor = Vendor::kimi_code_intl,
           .name = "Kimi Code (International)",
           .region = "global",
           .browser_sign_in = false,
           .endpoints = kimi_endpoints(s.kimi_code_intl.api_host),
           .usage_url = s.kimi_code_intl.usage_url,
           .docs_url = s.kimi_code_intl.docs_url,
           .disclosure_key = "kimi",
           .batch_allowed = false},
  };
}

std::span<const Spec> table() {
  // Built on the first call, with initialization that the language makes thread-safe, and kept
  // until the program ends. The spans, references and pointers handed out by this and the
  // following functions rely on that lifetime.
  static const std::vector<Spec> built = make_table(Settings::defaults());
  return built;
}

// Indexes without a bounds check, so the vendor must be one of the enumerators.
const Spec& spec(Vendor vendor) { return table()[static_cast<std::size_t>(vendor)]; }

// The pointer refers into the built-in table; callers do not own it and must handle null for a
// protocol the vendor lacks.
const Endpoint* endpoint(Vendor vendor, Protocol protocol) {
  for (const auto& e : spec(vendor).endpoints)
    if (e.protocol == protocol) return &e;
  return nullptr;
}

bool is_plan_endpoint(Vendor vendor, Protocol protocol, std::string_view text) {
  const Endpoint* e = endpoint(vendor, protocol);
  if (e == nullptr) return false;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text == e->base_url;
}

// Version "1.2.0" in an ARM64 build gives "Orvella-Edu/1.2.0 (macos; aarch64)". The system name is
// fixed text; only the architecture follows the build.
std::string user_agent(std::string_view version) {
  return "Orvella-Edu/" + std::string(version) + " (macos; " + std::string(build_architecture()) + ")";
}

}  // namespace edu_gateway::plans
