// The recording stub helper (tests/programs/computer_helper_stub.cpp) as the
// Computer Use helper of this test process, started from a scratch bundle: its
// script and its records sit beside it there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/harness/scratch_dir.hpp"

namespace test_support {

class StubHelper {
 public:
  using Json = nlohmann::json;

  // Resets the helper link and points it at a fresh copy of the stub.
  StubHelper();
  // Resets the helper link again.
  ~StubHelper();
  StubHelper(const StubHelper&) = delete;
  StubHelper& operator=(const StubHelper&) = delete;

  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& folder() const { return scratch_.path(); }
  // How the stub answers from its next launch (script.json).
  void script(const Json& value) const;
  // Its records of one kind ("launch", "line", "held"), in order.
  std::vector<Json> records(const std::string& kind) const;
  std::size_t launches() const { return records("launch").size(); }
  // The requests the stubs received, in order, parsed.
  std::vector<Json> requests() const;
  // How many requests of `action` they received.
  std::size_t received(const std::string& action) const;

 private:
  ScratchDir scratch_;
  std::filesystem::path executable_;
};

}  // namespace test_support
