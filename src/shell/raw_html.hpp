// The filter every piece of raw HTML in Markdown passes before it is rendered:
// elements and text stay, but event-handler attributes, attributes whose value
// is a javascript: or vbscript: destination, and the elements base, meta, form,
// object and embed are removed. Tags are read the way a browser's tokenizer reads
// them; a "<" that starts no tag, or a tag left unfinished in the piece, is
// written as "&lt;", so it can never swallow or join what follows.
#pragma once

#include <string>
#include <string_view>

namespace raw_html {

std::string filter(std::string_view html);

// True for an attribute value that a browser would read as a javascript: or
// vbscript: URL (character references decoded; tabs, line breaks, spaces and
// controls ignored; any case).
bool script_value(std::string_view value);

}  // namespace raw_html
