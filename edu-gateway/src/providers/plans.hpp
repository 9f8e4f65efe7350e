// The coding-plan vendors a student may add as providers: one built-in table
// of five rows, the check of a plan's base URL, and the user agent of the
// provider connection test.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "edu-gateway/src/providers/protocol.hpp"

namespace edu_gateway::plans {

// The vendor id, in table order. Its text form ("openai-chatgpt", ...) is the
// only JSON form; any other text, letter case included, is not a vendor.
enum class Vendor { openai_chatgpt, bigmodel_coding, zai_coding, kimi_code, kimi_code_intl };

inline constexpr std::array<Vendor, 5> all_vendors{Vendor::openai_chatgpt, Vendor::bigmodel_coding, Vendor::zai_coding,
                                                   Vendor::kimi_code, Vendor::kimi_code_intl};

std::string_view vendor_id(Vendor vendor);
std::optional<Vendor> vendor_from_id(std::string_view text);

void to_json(nlohmann::json& j, Vendor vendor);
void from_json(const nlohmann::json& j, Vendor& vendor);
void to_json(nlohmann::ordered_json& j, Vendor vendor);
void from_json(const nlohmann::ordered_json& j, Vendor& vendor);

// One API endpoint of a vendor.
struct Endpoint {
  std::string base_url;  // "https://" + host + path, no trailing "/"
  providers::Protocol protocol;
  bool openai_native = false;
};

// One row of the table.
struct Spec {
  Vendor vendor;
  std::string name;
  std::string region;  // "global" or "cn"
  bool browser_sign_in = false;
  std::vector<Endpoint> endpoints;  // at most one per protocol, openai first
  std::optional<std::string> usage_url;
  std::string docs_url;
  std::string disclosure_key;
  bool batch_allowed = false;
};

// The vendors' hosts and pages. They are outside parties' addresses, so they
// are settings; `Settings::defaults()` holds the values the edition ships and
// the built-in table is made from them.
struct VendorSettings {
  std::string api_host;
  std::string usage_url;
  std::string docs_url;
};

struct Settings {
  VendorSettings openai_chatgpt;
  VendorSettings bigmodel_coding;
  VendorSettings zai_coding;
  VendorSettings kimi_code;
  VendorSettings kimi_code_intl;

  static Settings defaults();
};

// The five rows, in table order, with the hosts and pages of `settings`.
std::vector<Spec> make_table(const Settings& settings);

// The built-in table (made from `Settings::defaults()`), in its order.
std::span<const Spec> table();

// The row of one vendor.
const Spec& spec(Vendor vendor);

// The vendor's first endpoint for the protocol, if it offers one.
const Endpoint* endpoint(Vendor vendor, providers::Protocol protocol);

// True when `text`, with every trailing "/" removed (and nothing else), is the
// vendor's endpoint for the protocol, byte for byte.
bool is_plan_endpoint(Vendor vendor, providers::Protocol protocol, std::string_view text);

// "Orvella-Edu/<version> (macos; <architecture of the build>)".
std::string user_agent(std::string_view version);

}  // namespace edu_gateway::plans
