// Markdown to HTML for the front end: CommonMark with the GitHub tables,
// strikethrough, extended autolinks and task list items, raw HTML kept (with the
// GitHub tag filter, and without event handlers, script destinations and the
// base, meta, form, object and embed elements: src/shell/raw_html), and every
// link written as an external link.
//
// Command (asynchronous, no error of its own):
//   parse_markdown_command  {"markdown": string} -> string
//     its body (namespace command) calls: std::string markdown::parse_markdown_command(const std::string& markdown)
#pragma once

#include <string>
#include <string_view>
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace markdown {

// The whole text rendered as an HTML fragment. Infallible; an empty text gives
// an empty text.
std::string parse_markdown(std::string_view text);

// The command body: one call of parse_markdown.
std::string parse_markdown_command(const std::string& markdown);

// How a link node is written: every link opens in a new browsing context without
// access to this page. The renderer's own writers handle every other node.
struct ExternalLinkFormatter {
  static constexpr std::string_view kAttributes =
      R"( class="external-link" target="_blank" rel="noopener noreferrer">)";
  static constexpr std::string_view kClose = "</a>";
  // "<a href=…" with the escaped destination, the title when not empty, then kAttributes.
  static std::string open(std::string_view destination, std::string_view title);
};

// True for a destination that is never written into a page: the javascript:,
// vbscript: and file: schemes, and data: other than PNG, GIF, JPEG and WebP images.
bool is_dangerous_destination(std::string_view destination);

// The command body, with the signature of its row (src/shell/command_rows.hpp).
// Rendering is pure work; it runs on the blocking pool, off the runtime's threads.
namespace command {
runtime::Task<support::Result<std::string>> parse_markdown_command(std::string markdown);
}  // namespace command

}  // namespace markdown
