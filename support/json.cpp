/*
 * Parses JSON text under limits on size, depth and duplicate keys, and words refusals and key
 * names for output. Both parse functions go through parse_with, which feeds nlohmann's SAX parser
 * into a StrictBuilder; the builder assembles the value on a stack of open containers and stops at
 * the first refusal. In the other direction, script_safe dumps a value and rewrites the characters
 * that matter inside an HTML script element. The wording helpers keep no state, and
 * library_wording puts its messages together with fault_text.
 */
#include "support/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace support::json {

// Turns "max_tokens" into "maxTokens" and "default_" into "default". A leading underscore stays,
// as in "_meta", because nothing has been output before it.
std::string camel_case(std::string_view name) {
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  for (char c : name) {
    if (c == '_' && !out.empty()) {
      upper_next = true;
      continue;
    }
    // Only a to z are raised. A digit after an underscore is copied and ends the effect, so "a_1b"
    // becomes "a1b".
    if (upper_next && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper_next = false;
    out.push_back(c);
  }
  return out;
}

// The prefixes have the form of nlohmann::json's exception messages, so changing one alters text
// that callers may compare or show.
std::string fault_text(Fault fault, std::string_view message) {
  std::string_view prefix;
  switch (fault) {
    case Fault::type_error:
      prefix = "[json.exception.type_error.302] ";
      break;
    case Fault::missing_key:
      prefix = "[json.exception.out_of_range.403] ";
      break;
    case Fault::out_of_range:
      prefix = "[json.exception.out_of_range.406] ";
      break;
    case Fault::other_error:
      prefix = "[json.exception.other_error.501] ";
      break;
  }
  return std::string(prefix) + std::string(message);
}

// Keys a, b and c with separators ", " and " or " give `a`, `b` or `c`. Two keys use only the last
// separator, one key uses none, and no keys give an empty string.
std::string quoted_keys(std::span<const std::string> keys, std::string_view separator,
                        std::string_view last_separator) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += i + 1 == keys.size() ? last_separator : separator;
    out += "`" + keys[i] + "`";
  }
  return out;
}

// Kinds with a message of their own return from the switch; wrong_type falls out of it to the
// shape comparison at the end.
std::string library_wording(const Refusal& refusal) {
  using Kind = Refusal::Kind;
  using Shape = Expected::Shape;
  const std::string is = refusal.value.type_name();
  switch (refusal.kind) {
    case Kind::not_record:
      return fault_text(Fault::type_error, "type must be object, but is " + is);
    case Kind::missing_key:
      return fault_text(Fault::missing_key, "key '" + refusal.key + "' not found");
    case Kind::unknown_key:
      return fault_text(Fault::other_error, "unknown key '" + refusal.key + "'");
    case Kind::bad_length:
      return fault_text(Fault::other_error, "invalid length " + std::to_string(refusal.value.size()));
    // The tag is either the value itself, when it is a string, or the string under "type" in an
    // object. For anything else the name stays empty, as find gives end() on a value that is not
    // an object.
    case Kind::unknown_tag: {
      std::string name;
      if (refusal.value.is_string())
        name = refusal.value.get<std::string>();
      else if (const auto type = refusal.value.find("type"); type != refusal.value.end() && type->is_string())
        name = type->get<std::string>();
      return fault_text(Fault::other_error, "unknown variant \"" + name + "\"");
    }
    // A value of 300 against an unsigned 8-bit field reads "number 300 does not fit an unsigned
    // 8-bit integer".
    case Kind::out_of_range:
      return fault_text(Fault::out_of_range, "number " + refusal.value.dump() + " does not fit " +
                                                 (refusal.expected.is_signed ? "a signed " : "an unsigned ") +
                                                 std::to_string(refusal.expected.bits) + "-bit integer");
    case Kind::wrong_type:
      break;
  }
  const auto noun = [](Shape shape) -> std::string_view {
    switch (shape) {
      case Shape::boolean:
        return "boolean";
      case Shape::string:
      case Shape::enumeration:
        return "string";
      case Shape::number:
      case Shape::integer:
        return "number";
      case Shape::list:
        return "array";
      case Shape::record:
      case Shape::variant:
        return "object";
      case Shape::other:
        break;
    }
    return "a value of another kind";
  };
  // When the refusal concerns an element of a list, the element's shape is the one to name, not
  // the list's. A number refused as an integer, such as 1.5, gets its own wording, since "must be
  // number, but is number" would say nothing.
  const Shape shape = refusal.element ? refusal.expected.element : refusal.expected.shape;
  if (shape == Shape::integer && refusal.value.is_number())
    return fault_text(Fault::type_error, "type must be an integer, but is a fraction");
  return fault_text(Fault::type_error, "type must be " + std::string(noun(shape)) + ", but is " + is);
}

namespace {

// SAX handler that builds the value while enforcing depth and unique keys.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  // Called before the member's value, so the key waits in the frame until put stores it. Each
  // frame has its own key set: a name may recur in nested objects but not within one.
  bool key(string_t& k) {
    auto& frame = stack_.back();
    if (!frame.keys.insert(k).second) return refuse(fmt::format("duplicate key \"{}\"", k));
    frame.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  // Moves the root out, so call it once, after a successful parse.
  J result() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J value;
    std::set<string_t> keys;
    string_t pending_key;
  };

  // Keeps the first message and returns false, which makes the SAX parser stop.
  bool refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Stores a finished value in the innermost open container, or as the root when none is open.
  bool put(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    auto& frame = stack_.back();
    if (frame.value.is_object())
      frame.value[frame.pending_key] = std::move(value);
    else
      frame.value.push_back(std::move(value));
    return true;
  }

  // With a limit of 2, [[1]] passes and a third opening bracket is refused. Scalars do not count
  // towards the depth.
  bool open(J container) {
    if (stack_.size() >= max_depth_) return refuse(fmt::format("nesting deeper than {}", max_depth_));
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  // The frame must be popped before put runs, so that the finished container lands in its parent
  // rather than in itself.
  bool close() {
    J done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  J root_;
  std::string error_;
};

// The size is checked before any parsing. The final true passed to sax_parse makes text left over
// after the value an error.
template <class J>
Result<J> parse_with(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes) return fail(fmt::format("JSON text larger than {} bytes", limits.max_bytes));
  StrictBuilder<J> builder(limits.max_depth);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.result();
}

template <class J>
std::string escape_for_script(const J& value) {
  const std::string text = value.dump(-1, ' ', false, J::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, which older JavaScript treats as
      // line ends inside strings. Skipping 2 here plus the loop's own step passes all three bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<Json> parse_strict(std::string_view text, Limits limits) { return parse_with<Json>(text, limits); }
Result<OrderedJson> parse_strict_ordered(std::string_view text, Limits limits) {
  return parse_with<OrderedJson>(text, limits);
}

std::string script_safe(const Json& value) { return escape_for_script(value); }
std::string script_safe(const OrderedJson& value) { return escape_for_script(value); }

}  // namespace support::json
