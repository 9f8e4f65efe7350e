// Provisional: the education error value until the gateway branch's own lands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace edu_gateway::error {

class EduError {
 public:
  explicit EduError(std::string code) : code_(std::move(code)) {}
  static EduError try_again(std::optional<std::uint32_t> wait_seconds) {
    EduError e("EDU_TRY_AGAIN");
    e.wait_ = wait_seconds;
    return e;
  }
  const std::string& code() const { return code_; }
  std::optional<std::uint32_t> wait() const { return wait_; }

 private:
  std::string code_;
  std::optional<std::uint32_t> wait_;
};

template <class T>
using EduResult = std::expected<T, EduError>;

}  // namespace edu_gateway::error
