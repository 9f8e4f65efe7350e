/*
 * Decides a call by the page's origin first and then by the labels of its web view and window.
 * Denying entries are looked at before allowing ones, and the allowing entries that fit are handed
 * back for their scopes to be read. The result points into the access table, so the table must
 * outlive it and stay unchanged meanwhile.
 */
#include "src/config/acl.hpp"

#include "edu-gateway/src/origin.hpp"
#include "host/errors.hpp"

namespace acl {

namespace {

// "a[]]" passes, because the first "]" is a member and the second closes the set. "[]" and "[!]"
// fail, as their only "]" is taken for a member.
bool sets_closed(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member of the set
    while (j < p.size() && p[j] != ']') ++j;
    if (j >= p.size()) return false;
    // Goes on after the closing bracket, so a "[" inside a set opens nothing: "[[]" is one closed
    // set.
    i = j;
  }
  return true;
}

// An empty list matches nothing, so an entry with neither windows nor web views admits nobody.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

}  // namespace

support::Result<LabelPattern> LabelPattern::parse(std::string_view text) {
  if (!sets_closed(text)) return support::fail("invalid label pattern \"" + std::string(text) + "\": unclosed [");
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return scopes::wildcard_matches(text_, label); }

bool is_local(const LocalRule& rule, std::string_view page_url) {
  const auto page = edu_gateway::written_origin(page_url);
  if (!page) return false;
  if (page->scheme == rule.asset_scheme && page->host == rule.asset_host) return true;
  // `page` holds an origin here, so a base address without one compares unequal.
  return page == edu_gateway::written_origin(rule.base_url);
}

std::vector<std::string> local_origins(const LocalRule& rule) {
  std::vector<std::string> out{rule.asset_scheme + "://" + rule.asset_host};
  if (auto base = edu_gateway::written_origin(rule.base_url)) {
    // A location writes an IP-literal host in its brackets.
    if (base->host.find(':') != std::string::npos) base->host = "[" + base->host + "]";
    // A base address equal to the asset address is left out, so the list has one or two origins.
    if (auto origin = base->serialize(); origin != out.front()) out.push_back(std::move(origin));
  }
  return out;
}

std::string not_allowed(std::string_view command) { return host::errors::command_not_allowed(command); }
std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

support::Result<std::vector<const GrantEntry*>> check(const AccessTable& table, const LocalRule& rule,
                                                      std::string_view command, const Caller& caller,
                                                      bool is_framework_operation) {
  const bool local = is_local(rule, caller.page_url);
  // This success carries an empty list, so callers must test the result and not the number of
  // entries. A remote page still goes through the table.
  if (!is_framework_operation && !table.app_acl && local) return std::vector<const GrantEntry*>{};

  // An entry serves either local or remote pages: a remote entry refuses a local page even if a
  // pattern accepts its address. After that, one matching label, of the web view or the window, is
  // enough.
  auto fits = [&](const GrantEntry& e) {
    if (e.context.local) {
      if (!local) return false;
    } else {
      if (local) return false;
      bool accepted = false;
      for (const auto& p : e.context.remote_urls) accepted = accepted || p.matches(caller.page_url);
      if (!accepted) return false;
    }
    return any_matches(e.webviews, caller.webview_label) || any_matches(e.windows, caller.window_label);
  };

  // One fitting denial outweighs every grant. A denial for window "main" alone leaves a call from
  // "settings" to the allowed entries.
  if (const auto denied = table.denied.find(command); denied != table.denied.end()) {
    for (const auto& e : denied->second)
      if (fits(e)) return support::fail(not_allowed(command));
  }
  const auto it = table.allowed.find(command);
  if (it == table.allowed.end()) return support::fail(not_allowed(command));
  std::vector<const GrantEntry*> kept;
  for (const auto& e : it->second)
    if (fits(e)) kept.push_back(&e);
  if (kept.empty()) return support::fail(not_allowed(command));
  return kept;
}

// Entries without an id are skipped and repeats are kept: 7, none, 7 gives 7, 7.
std::vector<std::uint64_t> scope_ids(const std::vector<const GrantEntry*>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto* e : entries)
    if (e->scope_id) ids.push_back(*e->scope_id);
  return ids;
}

}  // namespace acl
