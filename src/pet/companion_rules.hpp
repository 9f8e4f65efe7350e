// The desktop pet window's rules over its records: the pet state and the
// voice lease, the lease and background rules, the text rules, the payload
// validation and the caller rule. Every function here is pure and runs on any
// thread; the caller of a State view holds the pet state's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/pet/companion_records.hpp"
#include "support/result.hpp"

namespace companion_rules {

using Instant = std::chrono::steady_clock::time_point;
using companion_records::CompanionWindowPayload;
using companion_records::CompanionWindowSnapshot;

// ---- the pet state and the voice lease ----

// The process-wide pet state (one value, behind the pet's lock).
struct State {
  std::string lease;  // empty: no page holds the pet
  std::optional<CompanionWindowPayload> payload = std::nullopt;
  std::optional<Instant> renewed = std::nullopt;
  std::optional<Instant> voice_requested = std::nullopt;
  bool expanded = false;

  // Every field to its empty form.
  void reset() { *this = State{}; }
  // A deep copy of lease, payload and expanded.
  CompanionWindowSnapshot snapshot() const;
  // Views for the pet actions (exact byte comparisons).
  bool task(std::string_view id) const;
  bool context(const std::optional<std::vector<std::string>>& tokens) const;
  bool voice(std::string_view token) const;
  bool voice_review(std::string_view token) const;
  bool voice_screen(std::string_view token) const;
};

// The voice lease (claimed and renewed by the voice mode).
struct VoiceLease {
  std::string lease;
  std::optional<Instant> renewed = std::nullopt;
};

// The voice scope the main page remembers across a recovery.
struct VoiceIntent {
  std::optional<std::string> scope = std::nullopt;
};

// ---- limits and rules ----
inline constexpr std::chrono::seconds kLeaseLifetime{45};
inline constexpr std::chrono::seconds kVoiceLeaseLifetime{90};

// The voice lease is live: held, renewed, and renewed under 90 s ago.
bool live(const VoiceLease& voice, Instant now);
// The remembered voice scope after a call giving `scope` and `enabled` (both
// or neither: a read), or the refusal message (nothing changed).
support::Result<std::optional<std::string>> update(VoiceIntent& intent, const std::optional<std::string>& scope,
                                                   std::optional<bool> enabled);

// The time from `since` to `now`, zero when the clock ran backwards.
std::chrono::nanoseconds elapsed(Instant since, Instant now);
// The lease rule: not empty, byte-equal to state.lease, and renewed absent or
// under 45 s ago.
bool current(const State& state, std::string_view lease, Instant now);

// Single-line text of at most `limit` characters, not blank, no control
// characters (below U+0020, U+007F to U+009F).
bool text(std::string_view value, std::size_t limit);
// The same allowing tab, line feed and carriage return.
bool multiline(std::string_view value, std::size_t limit);
// An instruction submitted from the pet: multi-line, at most 5000 characters.
bool submission(std::string_view value);

// Nothing for an acceptable payload, else its refusal message.
support::Status validate(const CompanionWindowPayload& payload);

// The main web view's inactive level: 0 no override, 1 throttle, 2 keep running.
int background(const State& state, const VoiceLease& voice, Instant now);

// The pet page's address: exactly kPetPath at the application's origin, with
// no query and no fragment (own_pages::app_page). Its web view loads nothing
// else.
bool pet_page(std::string_view url);

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPetLabel = "companion-window";
inline constexpr std::string_view kPetPath = "/companion-window.html";

}  // namespace companion_rules
