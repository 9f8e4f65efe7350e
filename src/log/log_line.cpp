// The desktop log's lines: the level filter and the line format.
#include "src/log/logging.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <variant>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace logging {

namespace {

using support::fail;
using support::log::Event;
using support::log::Field;

// ---------------------------------------------------------------------------
// Text

void append_hex(std::string& out, unsigned value) {
  // A 32-bit value needs at most 8 hexadecimal digits, so the buffer cannot run out and the error
  // code is not checked. Digits are lower case with no prefix or padding: 27 gives "1b".
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, r.ptr);
}

// Appends text with every invalid UTF-8 byte replaced by U+FFFD, so one bad
// value never makes the rest of the file unreadable as text, and every control
// character escaped ("\n", "\r", "\t", else "\u{1b}"), so no text can forge a
// line of its own or reach a terminal as a command.
void append_text(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // A length of 0 marks a byte that starts no valid sequence. Only that one byte is skipped, so
    // decoding resumes at the very next byte and valid text after it survives.
    const std::size_t n = support::utf8::sequence_length(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u{";
          append_hex(out, c);
          out += '}';
      }
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
}

// A text value in double quotes with escapes.
void append_quoted(std::string& out, std::string_view text) {
  // Unlike append_text, this keeps the value of an invalid byte: 0xFF becomes \x{ff}. Quotes and
  // backslashes are escaped too, so the closing quote can be told from one inside the value.
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t n = support::utf8::sequence_length(text, at);
    if (n == 0) {
      out += "\\x{";
      append_hex(out, c);
      out += '}';
      ++at;
      continue;
    }
    // Multi-byte characters are copied whole here, so the switch below sees single-byte characters
    // only.
    if (n > 1) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          append_hex(out, c);
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  out += '"';
}

// Picks the text form by the type the variant holds. bool needs its own branch ahead of the last
// one, because std::to_string would print it as 1 or 0.
void append_value(std::string& out, const Field::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          const auto r = std::to_chars(buf, buf + sizeof buf, v);
          const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
          out += digits;
          // The shortest form of 2.0 is "2", which would read as an integer, so it becomes "2.0".
          // Forms such as "1e+30", "nan" and "inf" contain other characters and stay as they are.
          if (digits.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
        } else {
          out += std::to_string(v);
        }
      },
      value);
}

// Terminal escape sequences, or empty strings when colour is off, so the formatting code appends
// them without testing for colour itself. A reset ends every attribute at once, not just the last
// one set.
struct Style {
  bool on;
  const char* dim() const { return on ? "\x1b[2m" : ""; }
  const char* bold() const { return on ? "\x1b[1m" : ""; }
  const char* italic() const { return on ? "\x1b[3m" : ""; }
  const char* reset() const { return on ? "\x1b[0m" : ""; }
  const char* level(Level l) const {
    if (!on) return "";
    switch (l) {
      case Level::trace:
        return "\x1b[35m";
      case Level::debug:
        return "\x1b[34m";
      case Level::info:
        return "\x1b[32m";
      case Level::warn:
        return "\x1b[33m";
      case Level::error:
        return "\x1b[31m";
    }
    return "";
  }
};

// Writes name=value pairs separated by single spaces. The fields of an event follow its message
// and need a space before the first pair too; those of a span follow an opening brace and do not,
// as in {a=1 b="x"}.
void append_fields(std::string& out, std::span<const Field> fields, const Style& style, bool leading_space) {
  bool first = true;
  for (const auto& field : fields) {
    if (leading_space || !first) out += ' ';
    first = false;
    out += style.italic();
    append_text(out, field.name);
    out += style.reset();
    out += style.dim();
    out += '=';
    out += style.reset();
    append_value(out, field.value);
  }
}

// Names are padded on the left to five characters so that the text after the level lines up from
// one line to the next.
const char* level_text(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "?????";
}

// A level name, or "off" (level left empty); false when the text is neither.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  // Names match in any letter case. When nothing matches, the caller's level is left as it was.
  auto is = [text](std::string_view name) { return support::ascii::iequals(text, name); };
  constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error},
  };
  for (const auto& [name, value] : names) {
    if (is(name)) {
      level = value;
      return true;
    }
  }
  if (is("off")) {
    level.reset();
    return true;
  }
  return false;
}

}  // namespace

// Parses a comma-separated list. A bare level sets the fallback, and the last one given wins;
// target=level adds a directive. For example, "info,net=debug" gives fallback info and one
// directive for "net". One bad piece rejects the whole expression.
support::Result<Filter> Filter::parse(std::string_view expression) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last comma is visited even when it is
  // empty. After the final piece start is size + 1, which ends the loop.
  while (start <= expression.size()) {
    const std::size_t end = std::min(expression.find(',', start), expression.size());
    const std::string_view piece =
        support::ascii::trim(expression.substr(start, end - start), support::ascii::line_blanks);
    start = end + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      if (!parse_level(piece, level)) return fail("invalid log level: " + std::string(piece));
      filter.fallback_ = level;
    } else {
      const std::string_view target = support::ascii::trim(piece.substr(0, eq), support::ascii::line_blanks);
      // Trimming has already removed blanks around the name, so a blank found here lies inside it.
      if (target.empty() || target.find_first_of(" \t=") != std::string_view::npos) {
        return fail("invalid log target: " + std::string(piece));
      }
      if (!parse_level(support::ascii::trim(piece.substr(eq + 1), support::ascii::line_blanks), level))
        return fail("invalid log level: " + std::string(piece));
      filter.directives_.push_back({std::string(target), level});
    }
    any = true;
  }
  // Input such as "" or " , " has only empty pieces. It is an error rather than a filter without
  // rules.
  if (!any) return fail("empty log filter");
  return filter;
}

// An unset, empty or malformed variable leads to the default filter, and the parse error is not
// reported. DEFAULT_FILTER must itself be a valid expression, because its result is unwrapped
// unchecked.
Filter Filter::choose(std::optional<std::string_view> variable) {
  if (variable) {
    if (auto parsed = parse(*variable)) return std::move(*parsed);
  }
  return parse(DEFAULT_FILTER).value();
}

Filter Filter::from_environment() {
  // The null test comes first because a string_view must not be built from a null pointer.
  const char* value = std::getenv(FILTER_VARIABLE);
  return choose(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  // The longest matching prefix decides, and among equal lengths the later directive wins because
  // of >=. With "net=warn,net::http=debug", target "net::http::pool" gets debug. The match is
  // purely textual, so "net" also covers "network".
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  const std::optional<Level> threshold = best != nullptr ? best->level : fallback_;
  // An empty threshold means "off" and lets nothing through. A matching directive that is off does
  // not fall back to the general level.
  return threshold && level >= *threshold;
}

std::string format_line(std::chrono::system_clock::time_point time, const Event& event, bool colour) {
  const Style style{colour};
  std::string out;
  out.reserve(128 + event.message.size());

  // Rounds towards the past so that the fraction stays between 0 and 999999 even before the epoch.
  // For -1 microsecond, seconds is (-1 - 999999) / 1000000 = -1 and the fraction is -1 + 1000000 =
  // 999999.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds =
      static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
  const int fraction = static_cast<int>(micros - static_cast<long long>(seconds) * 1'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  out += style.dim();
  out += stamp;
  out += style.reset();
  out += ' ';
  out += style.level(event.level);
  out += level_text(event.level);
  out += style.reset();
  out += ' ';

  // Spans come out in the order given, each closed by a colon, as in outer{id=7}:inner: and then
  // one space before the target.
  for (const auto& span : event.spans) {
    out += style.bold();
    append_text(out, span.name);
    if (!span.fields.empty()) {
      out += '{';
      append_fields(out, span.fields, style, false);
      out += '}';
    }
    out += style.reset();
    out += ':';
  }
  if (!event.spans.empty()) out += ' ';

  out += style.dim();
  append_text(out, event.target);
  out += ':';
  out += style.reset();
  out += ' ';
  // Escaping the message keeps the event on one line, so the newline added at the end is the only
  // one in the result.
  append_text(out, event.message);
  append_fields(out, event.fields, style, true);
  out += '\n';
  return out;
}

}  // namespace logging
