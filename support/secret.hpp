// Secrets (tokens, keys, passwords, codes) live in Secret: the bytes are wiped
// when it dies, it never formats itself, and equality is constant-time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace support {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view value);
  // `head` followed by `tail` (a scheme and a token, say), put together in
  // place: no other copy of the whole is made.
  static Secret joined(std::string_view head, std::string_view tail);
  Secret(const Secret& other) : Secret(other.expose()) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The only way to the bytes; call it where they leave for their one use.
  std::string_view expose() const { return {bytes_.data(), bytes_.size()}; }
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }

  // Constant-time in the length of the shorter input plus the length check.
  bool equals(std::string_view other) const;
  bool operator==(const Secret& other) const { return equals(other.expose()); }

 private:
  void wipe();
  std::vector<char> bytes_;
};

}  // namespace support

template <>
struct fmt::formatter<support::Secret> : fmt::formatter<std::string_view> {
  auto format(const support::Secret&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
