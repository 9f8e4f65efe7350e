/*
 * Decides, from values the caller hands in, whether a pet payload, a lease or a voice scope is
 * acceptable and which background level the main view gets. validate runs the text rules, the list
 * lookups and the PNG reader in an order where later steps rely on earlier ones, and reports the
 * first failure as its message. The State views look only at the stored payload. No clock is read
 * here: callers pass the current instant, and each age goes through elapsed.
 */
#include "src/pet/companion_rules.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "src/config/own_pages.hpp"
#include "src/pet/companion_png.hpp"
#include "support/utf8.hpp"

namespace companion_rules {

using companion_records::CompanionWindowVoice;

namespace {

// ---- text ----

bool pet_text_rule(std::string_view value, std::size_t limit, bool lines) {
  // Counts decoded characters, not bytes: a limit of 40 admits 40 three-byte characters, which is
  // 120 bytes.
  std::size_t count = 0;
  bool content = false;
  for (std::size_t at = 0; at < value.size();) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(value, at, length);
    // One sequence that fails to decode refuses the whole text.
    if (!c) return false;
    at += length;
    if (++count > limit) return false;
    const bool allowed_break = lines && (*c == 0x09 || *c == 0x0A || *c == 0x0D);
    // DEL and the range up to 0x9F are refused even when lines is set; the flag lets through only
    // tab, line feed and carriage return.
    if ((*c < 0x20 && !allowed_break) || (*c >= 0x7F && *c <= 0x9F)) return false;
    content = content || !support::utf8::is_white_space(*c);
  }
  // Also false for an empty value, as the loop never ran: an optional field has to be absent
  // rather than empty.
  return content;
}

// ---- validation steps ----

inline constexpr std::array<std::string_view, 10> kBuiltInPets = {"orvella", "dewey", "talvo", "fireball", "hoots",
                                                                  "rocky",   "seedy", "bsod",  "null",     "stacky"};
inline constexpr std::array<std::string_view, 17> kLocales = {"en", "zh", "ko", "de", "es", "fr", "da", "ja", "pl",
                                                              "ru", "ar", "no", "br", "th", "bs", "tr", "zht"};

template <std::size_t N>
bool pet_listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

support::Status pet_refusal(std::string_view message) { return support::fail(std::string(message)); }

support::Status pet_validate_voice(const CompanionWindowVoice& voice) {
  if (voice.working && *voice.working > 64) return pet_refusal("The pet voice task count is invalid");
  if (!text(voice.token, 128) || !text(voice.label, 100) || (voice.attention && !text(*voice.attention, 300)))
    return pet_refusal("The pet voice control is invalid");
  if (voice.submission && !text(voice.submission->id, 128)) return pet_refusal("The pet voice submission is invalid");
  if (voice.transcript) {
    const auto& lines = *voice.transcript;
    // ok carries the verdict and its place in the loop condition stops at the first bad line. 12
    // lines pass; with 13 no line is looked at.
    bool ok = lines.size() <= 12;
    // Views into the payload's own strings, which outlive this set, so no id is copied.
    std::unordered_set<std::string_view> ids;
    for (std::size_t i = 0; ok && i < lines.size(); ++i)
      ok = text(lines[i].id, 128) && ids.insert(lines[i].id).second && multiline(lines[i].text, 1200);
    if (!ok) return pet_refusal("The pet voice transcript is invalid");
  }
  return {};
}

}  // namespace

// ---- the state's views ----

CompanionWindowSnapshot State::snapshot() const { return CompanionWindowSnapshot{lease, payload, expanded}; }

bool State::task(std::string_view id) const {
  if (!payload) return false;
  return std::any_of(payload->tasks.begin(), payload->tasks.end(), [&](const auto& t) { return t.id == id; });
}

// No tokens, or an empty list, passes even without a payload. Otherwise each token has to be
// offered by the payload: {a, b} against a context of {a, c} fails on b.
bool State::context(const std::optional<std::vector<std::string>>& tokens) const {
  if (!tokens) return true;
  if (tokens->size() > 8) return false;
  // The set drops repeats: {a, b, a} leaves 2 entries against 3 tokens and is refused.
  if (std::set<std::string_view>(tokens->begin(), tokens->end()).size() != tokens->size()) return false;
  if (tokens->empty()) return true;
  if (!payload || !payload->context || payload->context->empty()) return false;
  for (const auto& token : *tokens) {
    const auto& items = *payload->context;
    if (std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.token == token; })) return false;
  }
  return true;
}

bool State::voice(std::string_view token) const {
  return !token.empty() && payload && payload->voice && payload->voice->token == token;
}

// True when the voice matches and its attention holds at least one character that is not white
// space; an attention of blanks counts as none.
bool State::voice_review(std::string_view token) const {
  if (!voice(token) || !payload->voice->attention) return false;
  const std::string_view attention = *payload->voice->attention;
  for (std::size_t at = 0; at < attention.size();) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(attention, at, length);
    if (!c) return true;  // not white space
    if (!support::utf8::is_white_space(*c)) return true;
    at += length;
  }
  return false;
}

bool State::voice_screen(std::string_view token) const {
  return voice(token) && payload->voice->active && payload->voice->screen.value_or(false);
}

// ---- rules ----

std::chrono::nanoseconds elapsed(Instant since, Instant now) {
  return now > since ? std::chrono::nanoseconds(now - since) : std::chrono::nanoseconds(0);
}

bool current(const State& state, std::string_view lease, Instant now) {
  if (lease.empty() || lease != state.lease) return false;
  // A lease without a renewal time does not expire here, unlike in live. At an age of exactly 45 s
  // it has already lapsed.
  return !state.renewed || elapsed(*state.renewed, now) < kLeaseLifetime;
}

bool text(std::string_view value, std::size_t limit) { return pet_text_rule(value, limit, false); }

bool multiline(std::string_view value, std::size_t limit) { return pet_text_rule(value, limit, true); }

bool submission(std::string_view value) { return multiline(value, 5000); }

support::Status validate(const CompanionWindowPayload& payload) {
  if (payload.locale && !pet_listed(kLocales, *payload.locale))
    return pet_refusal("The desktop pet language is invalid");
  if (payload.size < 48 || payload.size > 128 || !text(payload.name, 40) || payload.tasks.size() > 12)
    return pet_refusal("The desktop pet presentation is invalid");
  const bool custom = payload.selected == "custom";
  if (!custom && !pet_listed(kBuiltInPets, payload.selected)) return pet_refusal("Choose a known pet");
  // Refuses both mismatches, custom without an image and a built-in pet with one. The dereference
  // of payload.image further down relies on this.
  if (custom != payload.image.has_value()) return pet_refusal("Custom pets require a local PNG image");

  std::unordered_set<std::string_view> ids;
  for (const auto& task : payload.tasks)
    if (!text(task.id, 128) || !text(task.title, 200) || !text(task.label, 80) || !ids.insert(task.id).second)
      return pet_refusal("The desktop task list is invalid");
  // The current id must name a task of this same payload, so with an empty task list only an
  // absent id passes.
  if (payload.currentTaskID && !ids.contains(*payload.currentTaskID))
    return pet_refusal("The current pet task is no longer available");

  if (payload.context) {
    bool ok = payload.context->size() <= 64;
    std::unordered_set<std::string_view> tokens;
    for (std::size_t i = 0; ok && i < payload.context->size(); ++i) {
      const auto& item = (*payload.context)[i];
      ok = text(item.token, 128) && text(item.label, 200) && (!item.detail || text(*item.detail, 300)) &&
           tokens.insert(item.token).second;
    }
    if (!ok) return pet_refusal("The pet context selection is invalid");
  }

  if (payload.voice)
    if (auto voice = pet_validate_voice(*payload.voice); !voice) return voice;

  // Filled only for a custom pet. The sprite check refuses other pets before it reads the size.
  companion_png::PngSize size;
  if (custom) {
    auto bytes = companion_png::png(*payload.image);
    if (!bytes) return support::fail(std::move(bytes.error()));
    size = companion_png::png_size(*bytes);
  }

  if (payload.sprite) {
    const auto& s = *payload.sprite;
    // The lower bound of 1 matters for columns and rows, which are divisors below.
    const auto in = [](unsigned v, unsigned high) { return v >= 1 && v <= high; };
    if (!custom || !in(s.columns, 16) || !in(s.rows, 16) || !in(s.frames, 16) || !in(s.fps, 12))
      return pet_refusal("The pet sprite animation is invalid");
    // The grid may have spare cells but not too few: 3 by 3 holds 8 frames, while 10 frames are
    // refused. 4 by 4 is the largest square grid.
    const unsigned cells = unsigned(s.columns) * s.rows;
    if (cells > 16 || cells < s.frames) return pet_refusal("Use up to 16 pet sprite cells");
    // A 256 by 128 PNG in 4 columns and 2 rows gives 64 by 64 cells and passes; 256 by 256 in the
    // same grid gives 64 by 128 and is refused.
    if (size.width % s.columns != 0 || size.height % s.rows != 0 || size.width / s.columns != size.height / s.rows)
      return pet_refusal("Pet sprite cells must be square and divide the PNG evenly");
  }
  return {};
}

bool live(const VoiceLease& voice, Instant now) {
  return !voice.lease.empty() && voice.renewed && elapsed(*voice.renewed, now) < kVoiceLeaseLifetime;
}

support::Result<std::optional<std::string>> update(VoiceIntent& intent, const std::optional<std::string>& scope,
                                                   std::optional<bool> enabled) {
  if (!scope && !enabled) return intent.scope;
  if (!scope || !enabled)
    return support::fail("Voice intent changes require an account and server scope and enabled state");
  // 2048 is a limit in bytes. Passing the byte size as the character limit makes the count inside
  // the text rule harmless, which leaves its UTF-8, control character and blank checks.
  if (scope->size() > 2048 || !pet_text_rule(*scope, scope->size(), false))
    return support::fail("The voice account and server scope is invalid");
  // Disabling forgets only the scope it names: with "a" remembered, disabling "b" leaves "a" in
  // place and returns it.
  if (*enabled) {
    intent.scope = *scope;
  } else if (intent.scope == *scope) {
    intent.scope.reset();
  }
  return intent.scope;
}

// The first matching rule wins. A live voice lease gives 2 even when no page holds the pet; after
// that, an empty or lapsed pet lease gives 0 whatever the payload says.
int background(const State& state, const VoiceLease& voice, Instant now) {
  if (live(voice, now)) return 2;
  if (state.lease.empty()) return 0;
  if (state.renewed && elapsed(*state.renewed, now) >= kLeaseLifetime) return 0;
  if (state.payload && state.payload->voice && state.payload->voice->active) return 2;
  // A recent voice request counts even before a payload exists: with a held lease and no payload,
  // a request 10 s old gives 2 and one 50 s old gives 0.
  if (state.voice_requested && elapsed(*state.voice_requested, now) < kLeaseLifetime) return 2;
  return state.payload ? 1 : 0;
}

// ---- the pet page ----

bool pet_page(std::string_view url) { return own_pages::app_page(url, kPetPath); }

}  // namespace companion_rules
