#include "src/history/computer_history_store.hpp"

#include <algorithm>
#include <limits>

#include "src/history/computer_history.hpp"
#include "support/utf8.hpp"

namespace computer_history::store {

namespace {

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMost : kLeast;
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMost : kLeast;
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kLeast : kMost;
  return out;
}

// A control character that no record keeps (tab and line feed are kept in texts).
bool dropped_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space characters.
bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Calls `each(code point, byte offset, byte length)` for every character of
// well-formed UTF-8 `text`.
template <class F>
void each_code_point(std::string_view text, F&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const auto c = support::utf8::decode(text, at, length);
    if (!c || length == 0) break;  // not reached: the text is well formed
    each(*c, at, length);
    at += length;
  }
}

std::string trim_white_space(const std::string& text) {
  std::size_t start = text.size();
  std::size_t end = 0;
  each_code_point(text, [&](char32_t c, std::size_t at, std::size_t length) {
    if (unicode_white_space(c)) return;
    start = std::min(start, at);
    end = at + length;
  });
  if (start >= end) return {};
  return text.substr(start, end - start);
}

bool uuid_hex_digits(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool uuid_hyphenated_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t at : {8u, 13u, 18u, 23u})
    if (text[at] != '-') return false;
  return uuid_hex_digits(text.substr(0, 8)) && uuid_hex_digits(text.substr(9, 4)) &&
         uuid_hex_digits(text.substr(14, 4)) && uuid_hex_digits(text.substr(19, 4)) &&
         uuid_hex_digits(text.substr(24, 12));
}

bool uuid_urn_prefix(std::string_view text) {
  constexpr std::string_view prefix = "urn:uuid:";
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

bool record_bundle_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Drops the rows that the retention no longer keeps.
void prune_kept_rows(std::vector<policy::ComputerHistoryRecord>& rows, std::int64_t now_ms,
                     std::uint32_t retention_days) {
  const auto start = retention_start(now_ms, retention_days);
  std::erase_if(rows, [&](const auto& row) { return row.captured_at < start; });
}

}  // namespace

Cleaned clean_text(std::string_view text) {
  const std::string whole = support::utf8::lossy(text);
  Cleaned out;
  out.text.reserve(std::min(whole.size(), kMaxTextBytes));
  bool stopped = false;
  each_code_point(whole, [&](char32_t c, std::size_t at, std::size_t length) {
    if (stopped) return;
    if (c != U'\t' && c != U'\n' && dropped_control(c)) return;
    if (out.text.size() + length > kMaxTextBytes) {
      stopped = true;
      out.cut = true;
      return;
    }
    out.text.append(whole, at, length);
  });
  out.text = trim_white_space(out.text);
  return out;
}

std::string bounded_name(std::string_view name) {
  const std::string whole = support::utf8::lossy(name);
  std::string out;
  std::size_t characters = 0;
  each_code_point(whole, [&](char32_t c, std::size_t at, std::size_t length) {
    if (++characters > kMaxNameCharacters || dropped_control(c)) return;
    out.append(whole, at, length);
  });
  return out;
}

bool uuid_text(std::string_view id) {
  if (id.size() == 32) return uuid_hex_digits(id);
  if (id.size() == 36) return uuid_hyphenated_form(id);
  if (id.size() == 38) return id.front() == '{' && id.back() == '}' && uuid_hyphenated_form(id.substr(1, 36));
  if (id.size() == 45) return uuid_urn_prefix(id) && uuid_hyphenated_form(id.substr(9));
  return false;
}

std::int64_t retention_start(std::int64_t now_ms, std::uint32_t retention_days) {
  return saturating_sub(now_ms, saturating_mul(static_cast<std::int64_t>(retention_days), kDayMs));
}

support::Status valid_record(const policy::ComputerHistoryRecord& record, std::int64_t now_ms,
                             std::uint32_t retention_days) {
  const auto& bundle = record.bundle_id;
  const bool bundle_ok =
      !bundle.empty() && bundle.size() <= policy::kMaxIdentifier && std::ranges::all_of(bundle, record_bundle_byte);
  const bool time_ok = record.captured_at <= saturating_add(now_ms, kFutureSlackMs) &&
                       record.captured_at >= retention_start(now_ms, retention_days);
  if (!uuid_text(record.id) || !bundle_ok || !time_ok) return support::fail(std::string(kInvalidRecord));
  return support::ok();
}

Appended MemoryStore::append_authorized(policy::ComputerHistoryRecord record, std::int64_t now_ms,
                                        std::uint32_t retention_days, const Recheck& recheck, const Runtime& runtime,
                                        std::uint64_t generation) {
  auto cleaned = clean_text(record.text);
  if (cleaned.text.empty()) return false;
  record.text = std::move(cleaned.text);
  record.truncated = record.truncated || cleaned.cut;
  record.application = bounded_name(record.application);
  if (auto valid = valid_record(record, now_ms, retention_days); !valid) return std::unexpected(Failure{valid.error()});

  // One transaction at a time; its changes land only at the commit.
  std::lock_guard transaction(mutex_);
  auto staged = rows_;
  prune_kept_rows(staged, now_ms, retention_days);
  const auto newest = std::ranges::max_element(staged, [](const auto& a, const auto& b) {
    return a.captured_at != b.captured_at ? a.captured_at < b.captured_at : a.id < b.id;
  });
  const bool repeat = newest != staged.end() && newest->text == record.text && newest->bundle_id == record.bundle_id &&
                      saturating_sub(now_ms, newest->captured_at) < kRepeatWindowMs;
  if (auto allowed = recheck(); !allowed) return std::unexpected(Failure{allowed.error(), true});
  if (!repeat) {
    staged.push_back(std::move(record));
    prune_kept_rows(staged, now_ms, retention_days);
  }
  if (runtime.generation() != generation) return std::unexpected(Failure{std::string(kChangedBeforeCommit)});
  rows_ = std::move(staged);
  return !repeat;
}

std::vector<policy::ComputerHistoryRecord> MemoryStore::rows() const {
  std::lock_guard hold(mutex_);
  return rows_;
}

}  // namespace computer_history::store
