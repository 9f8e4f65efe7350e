// A log sink for tests: every event logged while it is installed, as one text
// per event ("<target> <message> <field>=<value> ...").
//
//   auto sink = std::make_shared<test_support::CapturingSink>();
//   support::log::reset_for_tests();
//   support::log::install(sink);
#pragma once

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/log.hpp"

namespace test_support {

class CapturingSink : public support::log::Sink {
 public:
  bool enabled(support::log::Level, std::string_view) const override { return true; }
  void write(const support::log::Event& event) override {
    std::string line = std::string(event.target) + " " + std::string(event.message);
    for (const auto& field : event.fields)
      std::visit([&](const auto& v) { line += " " + field.name + "=" + fmt::format("{}", v); }, field.value);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
