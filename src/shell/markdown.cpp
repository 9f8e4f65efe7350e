/*
 * Renders Markdown to an HTML fragment with cmark-gfm, changing the parsed tree before it is
 * written. parse_markdown parses the text, format_links filters raw HTML, empties refused
 * destinations and swaps link nodes for ready-made tags, and the renderer then writes the result.
 * The renderer runs in its unsafe mode, so the tree must pass through format_links first. The
 * command at the end does the same work on the blocking pool.
 */
#include "src/shell/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/houdini.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "src/shell/raw_html.hpp"
#include "support/ascii.hpp"

namespace markdown {

namespace {

// Looked up by name in parse_markdown, so they must be registered before the lookup.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tagfilter", "tasklist"};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Percent-encodes what a URL may not hold, a double quote included, and writes "&" as a character
// reference; existing percent escapes stay as they are. The result can therefore stand inside a
// double-quoted attribute.
void append_href(std::string& out, std::string_view text) {
  cmark_strbuf buffer;
  cmark_strbuf_init(cmark_get_default_mem_allocator(), &buffer, 0);
  houdini_escape_href(&buffer, reinterpret_cast<const uint8_t*>(text.data()), static_cast<bufsize_t>(text.size()));
  out.append(reinterpret_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size));
  cmark_strbuf_free(&buffer);
}

// The last argument, 0, leaves "/" and the single quote unescaped. The double quote is still
// escaped, which is what the double-quoted title attribute needs.
void append_html_text(std::string& out, std::string_view text) {
  cmark_strbuf buffer;
  cmark_strbuf_init(cmark_get_default_mem_allocator(), &buffer, 0);
  houdini_escape_html0(&buffer, reinterpret_cast<const uint8_t*>(text.data()), static_cast<bufsize_t>(text.size()), 0);
  out.append(reinterpret_cast<const char*>(buffer.ptr), static_cast<std::size_t>(buffer.size));
  cmark_strbuf_free(&buffer);
}

// The literal is copied into the node, so a temporary string may be passed. The caller owns the
// node until it is inserted into a tree.
cmark_node* html_inline(const std::string& literal) {
  cmark_node* node = cmark_node_new(CMARK_NODE_HTML_INLINE);
  cmark_node_set_literal(node, literal.c_str());
  return node;
}

bool inside_image(cmark_node* node) {
  for (cmark_node* p = cmark_node_parent(node); p; p = cmark_node_parent(p))
    if (cmark_node_get_type(p) == CMARK_NODE_IMAGE) return true;
  return false;
}

// Writes each link through ExternalLinkFormatter: the link node is replaced by
// its opening tag, its children and its closing tag, so the children keep the
// renderer's own writers. Links inside an image's description are written as
// plain text by the renderer and are left alone. Dangerous destinations of links
// and images are emptied first, and raw HTML goes through raw_html::filter.
void format_links(cmark_node* document) {
  // Links are only collected during the walk and replaced afterwards, because removing nodes under
  // a running iterator would break it. It also means that the tags inserted later do not pass
  // through raw_html::filter.
  std::vector<cmark_node*> links;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    const auto type = cmark_node_get_type(node);
    if (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE) {
      const char* literal = cmark_node_get_literal(node);
      cmark_node_set_literal(node, raw_html::filter(literal ? literal : "").c_str());
      continue;
    }
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(node);
    // The node itself stays: a link to a "javascript:" destination is still written with its text,
    // but with an empty href.
    if (url && is_dangerous_destination(url)) cmark_node_set_url(node, "");
    if (type == CMARK_NODE_LINK) links.push_back(node);
  }
  cmark_iter_free(iter);

  for (cmark_node* link : links) {
    if (inside_image(link)) continue;
    const char* url = cmark_node_get_url(link);
    const char* title = cmark_node_get_title(link);
    cmark_node_insert_before(link, html_inline(ExternalLinkFormatter::open(url ? url : "", title ? title : "")));
    // Taking the first child each time and placing it just before the link keeps the order. A link
    // holding text and then emphasis becomes four siblings: opening tag, text, emphasis, closing
    // tag.
    while (cmark_node* child = cmark_node_first_child(link)) {
      cmark_node_unlink(child);
      cmark_node_insert_before(link, child);
    }
    cmark_node_insert_before(link, html_inline(std::string(ExternalLinkFormatter::kClose)));
    cmark_node_free(link);  // unlinks it first
  }
}

}  // namespace

// kAttributes must come last, as it ends with the ">" that closes the tag.
std::string ExternalLinkFormatter::open(std::string_view destination, std::string_view title) {
  std::string out = "<a href=\"";
  append_href(out, destination);
  out += '"';
  if (!title.empty()) {
    out += " title=\"";
    append_html_text(out, title);
    out += '"';
  }
  out += kAttributes;
  return out;
}

// Compares prefixes without case: "DATA:image/PNG;base64,…" is allowed, while "data:text/html,…"
// and "data:image/svg+xml,…" are refused. A destination with none of the listed schemes, such as a
// relative path, is allowed.
bool is_dangerous_destination(std::string_view destination) {
  if (support::ascii::istarts_with(destination, "javascript:") ||
      support::ascii::istarts_with(destination, "vbscript:") || support::ascii::istarts_with(destination, "file:"))
    return true;
  if (!support::ascii::istarts_with(destination, "data:")) return false;
  const auto rest = destination.substr(5);
  for (std::string_view image : {"image/png", "image/gif", "image/jpeg", "image/webp"})
    if (support::ascii::istarts_with(rest, image)) return false;
  return true;
}

std::string parse_markdown(std::string_view text) {
  static std::once_flag registered;
  // Registration fills a process-wide table, and renders may run on several pool threads, so it
  // happens exactly once and before the first lookup.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // Raw HTML and every destination are written (unsafe); the raw HTML filter, the
  // tag filter and the destination check above are what keep scripts out.
  const int options = CMARK_OPT_UNSAFE;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(options));
  for (const char* name : kExtensions) {
    // A name that is not found is skipped, and rendering goes on without that extension.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parser_finish(parser.get()));
  format_links(document.get());

  // The renderer needs the extension list to apply the tag filter. The list belongs to the parser,
  // which must therefore stay alive until rendering is done.
  char* html = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html ? html : "");
  // The text comes from cmark's allocator, so it is returned there; the copy in out is what the
  // caller gets.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

std::string parse_markdown_command(const std::string& markdown) { return parse_markdown(markdown); }

namespace command {

runtime::Task<support::Result<std::string>> parse_markdown_command(std::string markdown) {
  // The lambda refers to the parameter, which is taken by value and so lives in the coroutine
  // frame during the await.
  auto render = runtime::blocking([&] { return markdown::parse_markdown_command(markdown); });
  co_return co_await std::move(render);
}

}  // namespace command

}  // namespace markdown
