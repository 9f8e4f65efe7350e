/*
 * Decides from a window's label alone whether the sidebar material may serve it. serves tries the
 * exact main label, then the conversation form, then the numbered form, and refuses a label that
 * fits none of them.
 */
#include "src/config/material_windows.hpp"

#include <algorithm>
#include <cstdint>

namespace material_windows {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alphanumeric(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 to 10 digits, no leading zero, at most 2^32 - 1.
bool window_number(std::string_view digits) {
  // Ten digits at most keep the sum below from overflowing 64 bits; "4294967296" passes here and
  // is refused by the final comparison.
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return false;
  if (!std::all_of(digits.begin(), digits.end(), ascii_digit)) return false;
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value <= 0xFFFF'FFFFull;
}

constexpr std::string_view kMain = "main";
constexpr std::string_view kFurther = "main-";
constexpr std::string_view kConversation = "main-chat-ses_";
constexpr std::size_t kConversationIdLength = 26;

}  // namespace

bool serves(std::string_view label) {
  if (label == kMain) return true;
  if (label.starts_with(kConversation)) {
    const auto id = label.substr(kConversation.size());
    return id.size() == kConversationIdLength && std::all_of(id.begin(), id.end(), ascii_alphanumeric);
  }
  return label.starts_with(kFurther) && window_number(label.substr(kFurther.size()));
}

}  // namespace material_windows
