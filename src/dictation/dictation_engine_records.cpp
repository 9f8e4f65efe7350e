/*
 * Converts preferences, recordings and take results to and from JSON, and checks the values the
 * engine accepts from outside. Decoding and checking are separate steps: the decoders look at
 * presence and JSON types, so decoded preferences can still break the rules that validated()
 * tests. Both report a refusal as the error of a support::Result, and the first problem found ends
 * the work. The text rules rest on ICU: categories for control characters and spaces, root-locale
 * grapheme counting for phrase length, and normalized lower-casing for duplicates. Nothing here
 * keeps state between calls.
 */
#include "src/dictation/dictation_engine_records.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>
#include <limits>
#include <memory>
#include <set>

#include "support/utf8.hpp"

namespace dictation_engine {

namespace {

std::string decoder_error(std::string_view record, const std::string& message) {
  return message + " (" + std::string(record) + ")";
}

// A null pointer means the key is missing; a JSON null comes back as a pointer to that null, so
// callers test both. The pointer aims into j and lasts no longer than it.
const Json* engine_member(const Json& j, std::string_view key) {
  const auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}

// The code points of valid UTF-8 text (the engine's texts come from JSON, so
// they are valid).
std::vector<char32_t> dictation_code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const auto c = support::utf8::decode(text, at, length);
    // A sequence that cannot be decoded counts as U+FFFD, and length starts at 1 in each round so
    // that the loop moves on by a byte unless decode() sets another length.
    out.push_back(c ? *c : U'\uFFFD');
    at += length;
  }
  return out;
}

bool is_control(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  // Format characters count too, so a phrase or account holding a zero-width joiner (U+200D,
  // category Cf) is refused, which includes emoji built with one.
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// White space and line breaks as the dictionary rule trims them.
bool is_trimmed_space(char32_t c) {
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::size_t graphemes(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // A failure yields the largest size, so the length test in phrase_ok() refuses the phrase
  // instead of letting an uncounted one through.
  if (U_FAILURE(status) || !it) return std::numeric_limits<std::size_t>::max();
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  it->setText(unicode);
  std::size_t count = 0;
  // first() stands at boundary 0 and each next() passes one cluster: "e" followed by U+0301 is two
  // code points but counts as 1, and empty text counts as 0.
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// The phrase lower-cased (full mapping, no locale) in its canonical composed
// form: equal keys are phrases equal apart from case and canonical equivalence.
std::string phrase_key(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfd = icu::Normalizer2::getNFDInstance(status);
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  // Decomposing first gives both spellings of a letter the same input to the lower-casing, and
  // composing afterwards gives one final form. Thus U+00C9 and "E" plus U+0301 both become "e"
  // plus U+0301 and then U+00E9.
  auto lowered = nfd->normalize(unicode, status).toLower(icu::Locale::getRoot());
  const auto composed = nfc->normalize(lowered, status);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

bool phrase_ok(std::string_view phrase) {
  if (phrase.empty()) return false;
  const auto points = dictation_code_points(phrase);
  if (is_trimmed_space(points.front()) || is_trimmed_space(points.back())) return false;
  for (const auto c : points)
    if (is_control(c)) return false;
  return graphemes(phrase) <= 100;
}

support::Result<DictationShortcut> engine_shortcut(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "none") return DictationShortcut::none;
    if (s == "controlOptionSpace") return DictationShortcut::controlOptionSpace;
    if (s == "commandShiftD") return DictationShortcut::commandShiftD;
    if (s == "optionSpace") return DictationShortcut::optionSpace;
  }
  return support::fail(("Cannot initialize DictationShortcut from invalid value " + v.dump()));
}

support::Result<DictationProcessing> engine_processing(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "onDevice") return DictationProcessing::onDevice;
    if (s == "macosService") return DictationProcessing::macosService;
  }
  return support::fail(("Cannot initialize DictationProcessing from invalid value " + v.dump()));
}

}  // namespace

DictationPreferences default_preferences() {
  DictationPreferences out;
  out.locale = "en-US";
  return out;
}

Json encode(const DictationPreferences& value) { return dictation::to_value(value); }

Json encode(const DictationRecord& value) {
  return Json{{"id", value.id},           {"created", value.created},
              {"text", value.text},       {"duration", value.duration},
              {"bytes", value.bytes},     {"locale", value.locale},
              {"processing", Json(dictation::write(value.processing))}};
}

Json encode(const DictationResult& value) {
  Json out = {{"token", value.token}, {"text", value.text}, {"inserted", value.inserted}};
  if (value.reason) out["reason"] = *value.reason;
  if (value.recordID) out["recordID"] = *value.recordID;
  return out;
}

support::Result<DictationPreferences> decode_preferences(const Json& value) {
  constexpr std::string_view record = "DictationPreferences";
  if (!value.is_object()) return std::unexpected(decoder_error(record, "Expected to decode a dictionary"));
  DictationPreferences out;
  // Presence is settled for all six keys before a value is read, because operator[] on a const
  // object must not be given a missing key. A null counts as missing, and the earliest key in this
  // list is the one reported.
  for (const auto* key : {"hold", "toggle", "processing", "locale", "dictionary", "saveRecent"}) {
    const auto* v = engine_member(value, key);
    if (!v || v->is_null()) return std::unexpected(decoder_error(record, std::string("No value for key \"") + key + "\""));
  }
  auto hold = engine_shortcut(value["hold"]);
  if (!hold) return std::unexpected(decoder_error(record, hold.error()));
  auto toggle = engine_shortcut(value["toggle"]);
  if (!toggle) return std::unexpected(decoder_error(record, toggle.error()));
  auto processing = engine_processing(value["processing"]);
  if (!processing) return std::unexpected(decoder_error(record, processing.error()));
  if (!value["locale"].is_string()) return std::unexpected(decoder_error(record, "Expected a string for \"locale\""));
  if (!value["dictionary"].is_array())
    return std::unexpected(decoder_error(record, "Expected an array for \"dictionary\""));
  // Each element is tested here since the conversion to a vector of strings below would throw on
  // another type.
  for (const auto& phrase : value["dictionary"])
    if (!phrase.is_string())
      return std::unexpected(decoder_error(record, "Expected a string in \"dictionary\""));
  if (!value["saveRecent"].is_boolean())
    return std::unexpected(decoder_error(record, "Expected a boolean for \"saveRecent\""));
  out.hold = *hold;
  out.toggle = *toggle;
  out.processing = *processing;
  out.locale = value["locale"].get<std::string>();
  out.dictionary = value["dictionary"].get<std::vector<std::string>>();
  out.save_recent = value["saveRecent"].get<bool>();
  return out;
}

support::Result<DictationRecord> decode_record(const Json& value) {
  constexpr std::string_view record = "DictationRecord";
  if (!value.is_object()) return std::unexpected(decoder_error(record, "Expected to decode a dictionary"));
  for (const auto* key : {"id", "created", "text", "duration", "bytes", "locale", "processing"}) {
    const auto* v = engine_member(value, key);
    if (!v || v->is_null()) return std::unexpected(decoder_error(record, std::string("No value for key \"") + key + "\""));
  }
  DictationRecord out;
  if (!value["id"].is_string() || !value["text"].is_string() || !value["locale"].is_string())
    return std::unexpected(decoder_error(record, "Expected a string"));
  if (!value["created"].is_number() || !value["duration"].is_number())
    return std::unexpected(decoder_error(record, "Expected a number"));
  const auto& bytes = value["bytes"];
  // A number written as 1.0 is refused, as is an unsigned value above the int64_t maximum:
  // 9223372036854775807 passes, 9223372036854775808 does not, since the conversion below would
  // wrap it to a negative number.
  if (!bytes.is_number_integer() ||
      (bytes.is_number_unsigned() && bytes.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
    return std::unexpected(decoder_error(record, "Expected a whole number for \"bytes\""));
  auto processing = engine_processing(value["processing"]);
  if (!processing) return std::unexpected(decoder_error(record, processing.error()));
  out.id = value["id"].get<std::string>();
  out.created = value["created"].get<double>();
  out.text = value["text"].get<std::string>();
  out.duration = value["duration"].get<double>();
  out.bytes = bytes.get<std::int64_t>();
  out.locale = value["locale"].get<std::string>();
  out.processing = *processing;
  return out;
}

// One bad element refuses the whole list with that element's error; an empty array gives an empty
// list.
support::Result<std::vector<DictationRecord>> decode_records(const Json& value) {
  if (!value.is_array()) return std::unexpected(decoder_error("[DictationRecord]", "Expected to decode an array"));
  std::vector<DictationRecord> out;
  for (const auto& element : value) {
    auto one = decode_record(element);
    if (!one) return std::unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

support::Result<DictationPreferences> validated(const DictationPreferences& value) {
  // Two shortcuts set to none may be equal; the rule concerns real key combinations.
  if (value.hold != DictationShortcut::none && value.hold == value.toggle) return support::fail(std::string(kShortcutsDiffer));
  const auto& locale = value.locale;
  // Sizes are bytes, and each byte must be an ASCII letter, digit, hyphen or underscore: "en-US"
  // passes, "en US" fails on the space. The u < 0x80 test comes before isalnum(), whose answer for
  // higher bytes depends on the C locale.
  bool locale_ok = !locale.empty() && locale.size() <= 64;
  for (const char c : locale) {
    const auto u = static_cast<unsigned char>(c);
    locale_ok = locale_ok && u < 0x80 && (std::isalnum(u) || c == '-' || c == '_');
  }
  if (!locale_ok) return support::fail(std::string(kLanguage));
  const auto& phrases = value.dictionary;
  if (phrases.size() > 100) return support::fail(std::string(kDictionary));
  // A grapheme can take many bytes, so the count and length limits alone do not bound the size.
  // 100 phrases of 100 ASCII letters total 10,000 bytes and pass; 100 phrases of 50 three-byte
  // characters total 15,000 and fail.
  std::size_t total = 0;
  for (const auto& phrase : phrases) total += phrase.size();
  if (total > 12'000) return support::fail(std::string(kDictionary));
  std::set<std::string> keys;
  for (const auto& phrase : phrases) {
    if (!phrase_ok(phrase)) return support::fail(std::string(kDictionary));
    if (!keys.insert(phrase_key(phrase)).second) return support::fail(std::string(kDictionary));
  }
  return value;
}

support::Result<std::string> dictationAccount(std::string_view account) {
  if (account.empty() || account.size() > 512 || !support::utf8::valid(account))
    return support::fail(std::string(kAccount));
  for (const auto c : dictation_code_points(account))
    if (is_control(c)) return support::fail(std::string(kAccount));
  return std::string(account);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes sit after 8, 12, 16 and 20 digits, at indexes 8, 13, 18 and 23. The version and
    // variant digits are not looked at.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace dictation_engine
