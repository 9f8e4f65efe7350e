/*
 * Pins the exact HTML that the Markdown renderer writes by comparing whole output strings, line
 * feeds included, with a table of input and output pairs. Each row becomes its own GoogleTest case
 * and goes through the same one-line test. Expected links are put together by a small helper, so
 * the attributes of external links stand in one place. A second table asks the destination check
 * directly which link targets count as dangerous.
 */
#include <gtest/gtest.h>

#include "src/shell/markdown.hpp"

namespace {

// Starts with a space and ends with the closing bracket of the opening tag, so it fits straight
// behind the last quoted attribute. Outputs are compared byte for byte, so the order class,
// target, rel matters as much as the values.
constexpr std::string_view kExt = R"( class="external-link" target="_blank" rel="noopener noreferrer">)";

// Nothing is escaped here: the caller passes each piece as it should appear in the page. That is
// why some rows give an href with entities already in it, or a text that holds whole strong and
// code elements.
std::string link(std::string_view href, std::string_view text, std::string_view title = {}) {
  std::string out = "<a href=\"" + std::string(href) + "\"";
  // An empty title means no title attribute, which is also what the renderer has to do for the
  // input [t](u ""). The href is then followed directly by the class attribute.
  if (!title.empty()) out += " title=\"" + std::string(title) + "\"";
  return out + std::string(kExt) + std::string(text) + "</a>";
}

// One row of the table. The name also becomes the suffix of the test's name, so it has to be
// unique and use only letters, digits and underscores, as GoogleTest requires. The two texts are
// std::string because many expected values are concatenated at run time from link().
struct Case {
  const char* name;
  std::string input;
  std::string html;
};

// What GoogleTest prints for a case: its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MarkdownRendering : public testing::TestWithParam<Case> {};

TEST_P(MarkdownRendering, RendersAsConfigured) {
  // Streams the Markdown source into the failure message, since PrintTo shows just the row's name.
  // The comparison is exact: a paragraph ends in a line feed, while empty input gives no output at
  // all.
  EXPECT_EQ(markdown::parse_markdown(GetParam().input), GetParam().html) << GetParam().input;
}

// Several rows make most sense side by side. A Markdown link gets the external attributes even for
// #top, but a raw HTML anchor passes through without them. A script destination leaves an empty
// href in a Markdown link, whereas in raw HTML the whole attribute goes. A script tag has its
// opening bracket escaped and stays as text, while form, base and embed tags vanish and the text
// around them stays. Where a base tag sits behind a loose bracket, dropping it would join that
// bracket to the next letters and form a new tag, so the bracket is escaped.
INSTANTIATE_TEST_SUITE_P(
    Pairs, MarkdownRendering,
    testing::Values(
        Case{"EmptyTextGivesEmptyText", "", ""},
        Case{"InlineLinkWithTitle", R"([Guide](docs/guide.md "Read me"))",
             "<p>" + link("docs/guide.md", "Guide", "Read me") + "</p>\n"},
        Case{"TitleEscapedAsHtmlText", R"([x](u "a & <b> \"q\""))",
             "<p>" + link("u", "x", "a &amp; &lt;b&gt; &quot;q&quot;") + "</p>\n"},
        Case{"EmptyTitleWritesNoAttribute", R"([t](u ""))", "<p>" + link("u", "t") + "</p>\n"},
        Case{"DestinationEscapedForAnAttribute", "[r]\n\n[r]: http://x.org/a?b=1&c='d' \"T\"",
             "<p>" + link("http://x.org/a?b=1&amp;c=&#x27;d&#x27;", "r", "T") + "</p>\n"},
        Case{"NonAsciiAndSpacePercentEncoded", "[q](<http://x/\xC3\xA4 b>)",
             "<p>" + link("http://x/%C3%A4%20b", "q") + "</p>\n"},
        Case{"SamePageAnchorIsExternalToo", "[same](#top)", "<p>" + link("#top", "same") + "</p>\n"},
        Case{"LinkChildrenKeepTheirWriters", "[**bold** `code`](u)",
             "<p>" + link("u", "<strong>bold</strong> <code>code</code>") + "</p>\n"},
        Case{"DoubleAndSingleTildeStrike", "~~gone~~ and ~one~", "<p><del>gone</del> and <del>one</del></p>\n"},
        Case{"BareAddressAndEmailAutolinks", "see www.example.com and me@example.com",
             "<p>see " + link("http://www.example.com", "www.example.com") + " and " +
                 link("mailto:me@example.com", "me@example.com") + "</p>\n"},
        Case{"AngleAutolink", "<https://ex.com/a>", "<p>" + link("https://ex.com/a", "https://ex.com/a") + "</p>\n"},
        Case{"TaskItemsDisabledCheckboxes", "- [x] done\n- [ ] todo\n- [X] caps\n- [-] not",
             "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
             "<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n"
             "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> caps</li>\n<li>[-] not</li>\n</ul>\n"},
        Case{"CodeBlockClassFromFirstInfoWord", "```rust extra words\nfn main() {}\n```",
             "<pre><code class=\"language-rust\">fn main() {}\n</code></pre>\n"},
        Case{"FencedBlockWithoutInfoHasNoClass", "```\nx\n```", "<pre><code>x\n</code></pre>\n"},
        Case{"SmartPunctuationOff", "\"quotes\" -- dashes... 'single'",
             "<p>&quot;quotes&quot; -- dashes... 'single'</p>\n"},
        Case{"PipeTableWithAlignment", "| a | b |\n|:-|-:|\n| 1 | 2 |",
             "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
             "<tbody>\n<tr>\n<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
        Case{"HardBreaksOffSoftBreakIsLineFeed", "one\ntwo", "<p>one\ntwo</p>\n"},
        Case{"UnresolvedReferenceStaysText", "[nowhere]", "<p>[nowhere]</p>\n"},
        // Without footnotes "[^1]: note" is an ordinary link reference definition.
        Case{"FootnotesOff", "x[^1]\n\n[^1]: note", "<p>x" + link("note", "^1") + "</p>\n"},
        Case{"ImageUsesDefaultWriter", "![alt](pic.png \"T\")",
             "<p><img src=\"pic.png\" alt=\"alt\" title=\"T\" /></p>\n"},
        Case{"LinkInsideImageDescriptionIsPlainAlt", "![a [b](c) d](img.png)",
             "<p><img src=\"img.png\" alt=\"a b d\" /></p>\n"},
        // Raw HTML is kept, with the GitHub tag filter on.
        Case{"RawInlineHtmlKept", "text <span>x</span>", "<p>text <span>x</span></p>\n"},
        Case{"RawAnchorPassesWithoutAttributes", "<a href=\"x\">raw</a>", "<p><a href=\"x\">raw</a></p>\n"},
        Case{"ScriptBlockNeutralised", "<script>alert(1)</script>", "&lt;script>alert(1)&lt;/script>\n"},
        Case{"InlineIframeNeutralised", "a <iframe src=x></iframe>", "<p>a &lt;iframe src=x>&lt;/iframe></p>\n"},
        // Raw HTML keeps its elements and text, without handlers, script destinations and page-level elements.
        Case{"ImageOnerrorDropped", "<img src=x onerror=alert(1)>", "<img src=x>\n"},
        Case{"StyleDroppedInAnyCase",
             "<div STYLE=\"position:fixed;inset:0\" title=t>\n<span style='z-index:9'>x</span>\n</div>",
             "<div title=t>\n<span>x</span>\n</div>\n"},
        Case{"SvgOnloadDropped", "a <svg onload=alert(1)>b</svg>", "<p>a <svg>b</svg></p>\n"},
        Case{"HandlerInCapitalsDropped", "<IMG SRC=x ONERROR=y>", "<IMG SRC=x>\n"},
        Case{"HandlerAfterSlashDropped", "<div>\n<img/onerror=y src=x>\n</div>", "<div>\n<img src=x>\n</div>\n"},
        Case{"AnchorScriptDestinationDropped", "<a href=\"javascript:alert(1)\">x</a> y", "<p><a>x</a> y</p>\n"},
        Case{"EncodedScriptDestinationDropped",
             "<a href=\"&#106;ava&#x09;script&colon;x\">1</a> <a href=' VBScript:x'>2</a> <a "
             "href=\"java&Tab;script:x\">3</a>",
             "<p><a>1</a> <a>2</a> <a>3</a></p>\n"},
        Case{"ObjectDataDropped", "<object data=\"javascript:alert(1)\"></object>", "<p></p>\n"},
        Case{"MetaRefreshDropped", "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example\">", "\n"},
        Case{"FormDroppedItsFieldsKept", "x <form action=\"https://evil.example\"><input name=a></form>",
             "<p>x <input name=a></p>\n"},
        Case{"BaseDropped", "<base href=\"https://evil.example/\">", "\n"},
        Case{"EmbedDropped", "x <embed src=\"movie.swf\"> y", "<p>x  y</p>\n"},
        Case{"HarmlessAttributesKeptAsWritten", "<a href=\"https://ok.example/\" title='one > two' data-on=1>ok</a> t",
             "<p><a href=\"https://ok.example/\" title='one > two' data-on=1>ok</a> t</p>\n"},
        Case{"RemovedTagCannotJoinTextIntoATag", "<div>\n<<base>a onclick=x>\n</div>",
             "<div>\n&lt;a onclick=x>\n</div>\n"},
        Case{"UnfinishedTagCannotSwallowWhatFollows", "<div>\n<img src=x\n\nonerror=alert(1)>",
             "<div>\n&lt;img src=x\n<p>onerror=alert(1)&gt;</p>\n"},
        // Destinations that are never written into a page.
        Case{"ScriptSchemesEmptied", "[a](javascript:alert(1)) [b](JavaScript:x) [f](vbscript:x)",
             "<p>" + link("", "a") + " " + link("", "b") + " " + link("", "f") + "</p>\n"},
        Case{"FileSchemeEmptied", "[e](file:///etc/passwd)", "<p>" + link("", "e") + "</p>\n"},
        Case{"DataOtherThanImagesEmptied",
             "[c](data:text/html,x) [d](data:image/png;base64,AA) [s](data:image/svg+xml,x)",
             "<p>" + link("", "c") + " " + link("data:image/png;base64,AA", "d") + " " + link("", "s") + "</p>\n"},
        Case{"DangerousImageSourceEmptied", "![x](javascript:x) ![ok](DATA:image/webp;base64,R0)",
             "<p><img src=\"\" alt=\"x\" /> <img src=\"DATA:image/webp;base64,R0\" alt=\"ok\" /></p>\n"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Asks the check on its own, without rendering, so that a wrong answer points at the prefix rule
// and not at the HTML writer. Only the start of the text counts, in upper or lower case: the word
// javascript behind an https scheme is not dangerous.
TEST(MarkdownDestinations, DangerousSchemesAreToldApartByPrefixOnly) {
  struct Row {
    std::string_view destination;
    bool dangerous;
  };
  // Data destinations are dangerous unless they begin with an accepted image type: JPEG passes
  // here and BMP does not. data:image/gif passes without a base64 part, so the check stops at the
  // type. The element type is spelled out because a range-based for cannot deduce it from nested
  // braces.
  for (const auto& row : std::initializer_list<Row>{{"javascript:x", true},
                                                    {"JAVASCRIPT:x", true},
                                                    {"vbscript:x", true},
                                                    {"file:x", true},
                                                    {"data:", true},
                                                    {"data:image/jpeg;base64,x", false},
                                                    {"data:image/gif", false},
                                                    {"data:image/bmp;base64,x", true},
                                                    {"https://javascript:x", false},
                                                    {"mailto:a@b", false},
                                                    {"", false}})
    EXPECT_EQ(markdown::is_dangerous_destination(row.destination), row.dangerous) << row.destination;
}

}  // namespace
