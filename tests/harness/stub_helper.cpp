/*
 * Puts a stub program in the place of the helper and talks to it through two files beside its
 * executable: script.json goes in, record.jsonl comes out. Each query reads the records again from
 * the start, so its answer is a snapshot that can grow while the stub runs.
 */
#include "tests/harness/stub_helper.hpp"

#include <algorithm>
#include <fstream>

#include "src/computer/link/computer_helper.hpp"
#include "tests/harness/test_paths.hpp"

namespace test_support {

StubHelper::StubHelper() {
  computer_helper::testing::reset();
  const std::string name(computer_helper::kHelperName);
  executable_ = scratch_.path() / "Helpers" / (name + ".app") / "Contents" / "MacOS" / name;
  std::filesystem::create_directories(executable_.parent_path());
  std::filesystem::create_symlink(bin_dir() / "computer_helper_stub", executable_);
  computer_helper::set_helper_path(executable_);
}

// The link is reset before scratch_ is destroyed, since members go after this body.
StubHelper::~StubHelper() { computer_helper::testing::reset(); }

void StubHelper::script(const Json& value) const {
  std::ofstream(executable_.parent_path() / "script.json") << value.dump();
}

std::vector<StubHelper::Json> StubHelper::records(const std::string& kind) const {
  std::vector<Json> found;
  std::ifstream in(executable_.parent_path() / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsed without exceptions: a line that is not complete JSON, such as one still being
    // written, is skipped.
    auto entry = Json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry["kind"] == kind) found.push_back(entry);
  }
  return found;
}

std::vector<StubHelper::Json> StubHelper::requests() const {
  std::vector<Json> found;
  // The record's "text" is itself JSON in a string, hence the second parse, which throws on
  // malformed text.
  for (const auto& line : records("line")) found.push_back(Json::parse(line["text"].get<std::string>()));
  return found;
}

std::size_t StubHelper::received(const std::string& action) const {
  const auto all = requests();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Json& r) { return r["action"] == action; }));
}

}  // namespace test_support
