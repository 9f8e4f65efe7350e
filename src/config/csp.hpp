// The content-security policy of the application's pages: the configured policy,
// completed per HTML response with the build's script hashes, the page's own
// hashes and a fresh nonce for every nonce placeholder in the page.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace csp {

enum class HashKind { script, style };

// One content-security hash: "'sha256-" + base64 digest + "'" (53 characters).
struct PolicyHash {
  HashKind kind;
  std::string_view source;
};

// Placeholders the stored pages carry as the value of a "nonce" attribute; each
// occurrence is replaced by a fresh nonce when the page is served.
inline constexpr std::string_view script_nonce_placeholder = "__ORVELLA_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__ORVELLA_STYLE_NONCE__";

// Which directives the asset scheme may complete: a flag that forbids every
// addition, or the names of the directives that must receive none.
struct HashPermission {
  bool forbid_all = false;
  std::vector<std::string> forbidden;
  bool allows(std::string_view directive) const;
};

struct SecuritySettings {
  std::optional<std::string> csp;      // production policy
  std::optional<std::string> dev_csp;  // development policy
  HashPermission hash_permission;
  std::vector<std::string> capabilities;  // enabled capability identifiers, in configured order
  bool asset_protocol_enabled = false;    // the local-file scheme
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
  bool isolation = false;  // false: pages send their commands straight to the core
};

// Random bytes for nonces; fails rather than giving weak bytes.
using RandomSource = std::function<support::Result<std::string>(std::size_t)>;
RandomSource system_random();

// A page ready to send: its text with the placeholders replaced and, when a
// policy is configured, the value of the "Content-Security-Policy" header.
struct ServedPage {
  std::string body;
  std::optional<std::string> header;
};

// Completes the policy for one HTML page. A failure of the random source fails
// the response: no page goes out with a fixed or reused nonce.
support::Result<ServedPage> serve_page(std::string_view page, const SecuritySettings& settings,
                                       const std::vector<PolicyHash>& hashes, const RandomSource& random);

}  // namespace csp
