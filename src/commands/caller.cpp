/*
 * Decides whether a web view may call a command, from its label, its place in its window and its
 * page address. The check function settles an unreadable address first when the rule has a text
 * for it, then requires the caller kind, the label rule and the page rule to pass together.
 * Nothing is kept between calls, so asking again judges the web view as it is then.
 */
#include "src/commands/caller.hpp"

#include <string>

#include <boost/url/parse.hpp>

#include "host/window.hpp"
#include "src/config/own_pages.hpp"

namespace commands {

namespace {

// The hyphen belongs to the prefix: "main-2" passes, "mainly" does not.
bool main_window_label(std::string_view label) { return label == "main" || label.starts_with("main-"); }
bool sign_in_window_label(std::string_view label) { return label == "license"; }

// Whether the web view fills its window and carries the window's label.
bool own_web_view(const host::Webview& webview) {
  const auto window = webview.window();
  return window && webview.is_window_webview() && window->label() == webview.label();
}

bool callers_admit(Callers callers, const host::Webview& webview) {
  const auto& label = webview.label();
  switch (callers) {
    case Callers::any:
      return true;
    case Callers::own_window:
      return own_web_view(webview);
    case Callers::main_window:
      return own_web_view(webview) && main_window_label(label);
    case Callers::sign_in_window:
      return own_web_view(webview) && sign_in_window_label(label);
    case Callers::main_or_sign_in:
      return own_web_view(webview) && (main_window_label(label) || sign_in_window_label(label));
    // Unlike main_window, this asks for the label alone, not for a web view that fills its window.
    case Callers::first_main:
      return label == "main";
    case Callers::main_app:
      return main_app_page(webview) == MainApp::own;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace

std::optional<std::string> page_address(const host::Webview& webview) {
  if (webview.is_closed() || !webview.window()) return std::nullopt;
  auto url = webview.url();
  if (url.empty() || !boost::urls::parse_uri(url)) return std::nullopt;
  return url;
}

MainApp main_app_page(const host::Webview& webview) {
  const auto url = page_address(webview);
  if (!url) return MainApp::unreadable;
  return webview.label() == "main" && own_pages::app_origin(*url) ? MainApp::own : MainApp::foreign;
}

support::Status check(const Caller& rule, const host::Webview& webview) {
  // With an empty `unverified`, an unreadable address does not end the check here.
  if (!rule.unverified.empty() && !page_address(webview)) return support::fail(std::string(rule.unverified));
  const bool admitted = callers_admit(rule.callers, webview) && (!rule.label || rule.label(webview.label())) &&
                        (!rule.page || rule.page(webview.url()));
  if (!admitted) return support::fail(std::string(rule.refusal));
  return support::ok();
}

bool admits(const Caller& rule, const host::Webview& webview) { return check(rule, webview).has_value(); }

}  // namespace commands
