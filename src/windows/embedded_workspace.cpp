/*
 * Loosens the framing rule on two workspace pages as their answers pass through. hooked selects
 * windows by label; response then checks path, status, content type and policy in turn and returns
 * at the first mismatch, leaving the answer untouched. Only when one directive is exactly the
 * 'none' form is the policy split, rebuilt and stored back.
 */
#include "src/windows/embedded_workspace.hpp"

#include <optional>
#include <string>
#include <vector>

#include "src/windows/windows.hpp"
#include "src/windows/workflow_window.hpp"
#include "support/ascii.hpp"

namespace embedded_workspace {

namespace {

constexpr std::string_view kNone = "frame-ancestors 'none'";
constexpr std::string_view kSelf = "frame-ancestors 'self'";

// The path of a URL, without scheme, authority, query or fragment; "/" when empty.
std::string path_of(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto slash = url.find_first_of("/?#");
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  url = url.substr(0, url.find_first_of("?#"));
  return url.empty() ? std::string("/") : std::string(url);
}

// Printable ASCII (space included) and tabs only.
bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto semi = text.find(';', start);
    pieces.push_back(support::ascii::trim(
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) return pieces;
    start = semi + 1;
  }
}

std::string* header(host::SchemeResponse& response, std::string_view name) {
  for (auto& [key, value] : response.headers) {
    if (support::ascii::iequals(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

bool hooked(std::string_view label) {
  if (label == windows::kMainLabel || label == windows::kLoadingLabel || label == windows::kLicenseLabel) return true;
  if (label.starts_with(workflow_window::kLabelPrefix)) return true;
  if (!label.starts_with(windows::kFurtherMainPrefix)) return false;
  const auto number = label.substr(windows::kFurtherMainPrefix.size());
  // The empty check is needed because find_first_not_of also gives npos for an empty text.
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

void response(const host::SchemeRequest& request, host::SchemeResponse& response) {
  const auto path = path_of(request.url);
  if (path != "/plugins-workspace/index.html" && path != "/workflow-workspace/index.html") return;
  if (response.status < 200 || response.status > 299) return;
  const auto* type = header(response, "Content-Type");
  // Parameters are cut off, so "text/html; charset=utf-8" passes; the comparison itself is
  // case-sensitive.
  if (!type || !visible_ascii(*type) || std::string_view(*type).substr(0, type->find(';')) != "text/html") return;
  auto* policy = header(response, "Content-Security-Policy");
  if (!policy || !visible_ascii(*policy)) return;
  const auto pieces = split(*policy);
  bool found = false;
  for (const auto piece : pieces) found = found || piece == kNone;
  if (!found) return;
  // The pieces are views into *policy, so the new text is built apart and assigned last.
  // "a;frame-ancestors 'none'" becomes "a; frame-ancestors 'self'", with the other directives kept
  // in order.
  std::string rebuilt;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) rebuilt += "; ";
    rebuilt += pieces[i] == kNone ? kSelf : pieces[i];
  }
  if (visible_ascii(rebuilt)) *policy = std::move(rebuilt);
}

}  // namespace embedded_workspace
