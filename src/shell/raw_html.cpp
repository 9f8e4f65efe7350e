#include "src/shell/raw_html.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ascii.hpp"

namespace raw_html {

namespace {

constexpr std::array removed_elements = {std::string_view("base"), std::string_view("meta"), std::string_view("form"),
                                         std::string_view("object"), std::string_view("embed")};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool removed_element(std::string_view name) {
  const auto n = support::ascii::lowered(name);
  for (auto e : removed_elements)
    if (n == e) return true;
  return false;
}

struct Attribute {
  std::string_view text;  // the whole attribute as written
  std::string_view name;
  std::string_view value;
};

struct Tag {
  std::string_view name;
  bool closing = false;
  std::vector<Attribute> attributes;
  std::string_view end;  // ">" or "/>"
  std::size_t length = 0;
};

// Reads the tag that starts at `html` ("<" then a letter, or "</" then a
// letter); nothing when it does not end within `html`.
std::optional<Tag> read_tag(std::string_view html) {
  Tag tag;
  std::size_t i = 1;
  if (html[i] == '/') {
    tag.closing = true;
    ++i;
  }
  const std::size_t name_at = i;
  while (i < html.size() && !space(html[i]) && html[i] != '/' && html[i] != '>') ++i;
  tag.name = html.substr(name_at, i - name_at);
  while (true) {
    while (i < html.size() && (space(html[i]) || html[i] == '/')) {
      if (html[i] == '/' && i + 1 < html.size() && html[i + 1] == '>') break;
      ++i;
    }
    if (i >= html.size()) return std::nullopt;
    if (html[i] == '>' || html[i] == '/') {
      const std::size_t end = html[i] == '>' ? 1 : 2;
      tag.end = html.substr(i, end);
      tag.length = i + end;
      return tag;
    }
    // An attribute: its name (a leading "=" belongs to it), then an optional value.
    const std::size_t at = i;
    ++i;
    while (i < html.size() && !space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    Attribute a;
    a.name = html.substr(at, i - at);
    std::size_t j = i;
    while (j < html.size() && space(html[j])) ++j;
    if (j < html.size() && html[j] == '=') {
      ++j;
      while (j < html.size() && space(html[j])) ++j;
      if (j >= html.size()) return std::nullopt;
      if (html[j] == '"' || html[j] == '\'') {
        const auto close = html.find(html[j], j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        a.value = html.substr(j + 1, close - j - 1);
        i = close + 1;
      } else {
        const std::size_t v = j;
        while (j < html.size() && !space(html[j]) && html[j] != '>') ++j;
        a.value = html.substr(v, j - v);
        i = j;
      }
    }
    a.text = html.substr(at, i - at);
    tag.attributes.push_back(a);
  }
}

bool kept(const Attribute& a) {
  const auto name = support::ascii::lowered(a.name);
  if (name.starts_with("on")) return false;
  // A style could lay a message over the whole window (a fake prompt).
  if (name == "style") return false;
  return !script_value(a.value);
}

// "&#…;", "&#x…;" (the ";" optional) and the named forms of ":", tab and line feed.
std::optional<std::pair<std::uint32_t, std::size_t>> reference(std::string_view s) {
  for (auto [name, code] : {std::pair{std::string_view("&colon;"), 0x3Au}, std::pair{std::string_view("&Tab;"), 0x09u},
                            std::pair{std::string_view("&NewLine;"), 0x0Au}})
    if (s.starts_with(name)) return std::pair{code, name.size()};
  if (s.size() < 3 || s[1] != '#') return std::nullopt;
  std::size_t i = 2;
  const bool hex = s[i] == 'x' || s[i] == 'X';
  if (hex) ++i;
  std::uint32_t code = 0;
  const std::size_t digits_at = i;
  for (; i < s.size(); ++i) {
    const char c = support::ascii::lower(s[i]);
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else
      break;
    if (code < 0x110000) code = code * (hex ? 16 : 10) + d;
  }
  if (i == digits_at) return std::nullopt;
  if (i < s.size() && s[i] == ';') ++i;
  return std::pair{code, i};
}

}  // namespace

bool script_value(std::string_view value) {
  std::string plain;
  for (std::size_t i = 0; i < value.size() && plain.size() < 16;) {
    std::uint32_t c = static_cast<unsigned char>(value[i]);
    std::size_t step = 1;
    if (c == '&') {
      if (auto r = reference(value.substr(i))) std::tie(c, step) = *r;
    }
    i += step;
    if (c <= 0x20) continue;  // browsers drop these around and inside a scheme
    plain += c < 0x80 ? support::ascii::lower(static_cast<char>(c)) : '?';
  }
  return plain.starts_with("javascript:") || plain.starts_with("vbscript:");
}

std::string filter(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const auto lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    const auto rest = html.substr(lt);
    const bool tag_start =
        rest.size() > 1 && (letter(rest[1]) || (rest[1] == '/' && rest.size() > 2 && letter(rest[2])));
    if (!tag_start) {
      if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
        // A comment, declaration or processing instruction: a browser ends it no
        // earlier than the first ">", so what follows is read as markup again.
        const auto gt = rest.find('>');
        if (gt == std::string_view::npos) {
          out += "&lt;";
          i = lt + 1;
        } else {
          out.append(rest.substr(0, gt + 1));
          i = lt + gt + 1;
        }
        continue;
      }
      // A "<" that starts nothing is written as text, so that removing a tag
      // after it can never join it to what follows into a new tag.
      out += "&lt;";
      i = lt + 1;
      continue;
    }
    auto tag = read_tag(rest);
    if (!tag) {
      out += "&lt;";
      i = lt + 1;
      continue;
    }
    i = lt + tag->length;
    if (removed_element(tag->name)) continue;
    if (tag->closing) {
      out += "</";
      out.append(tag->name);
      out += '>';
      continue;
    }
    bool all_kept = true;
    for (const auto& a : tag->attributes) all_kept = all_kept && kept(a);
    if (all_kept) {
      out.append(rest.substr(0, tag->length));
      continue;
    }
    out += '<';
    out.append(tag->name);
    for (const auto& a : tag->attributes) {
      if (!kept(a)) continue;
      out += ' ';
      out.append(a.text);
    }
    out.append(tag->end);
  }
  return out;
}

}  // namespace raw_html
