// The developer's tool run as a separate process, as later end-to-end checks use it.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "support/json.hpp"
#include "tests/support/test_paths.hpp"

namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Runs orvella-dev with `args` (already quoted for the shell) and captures its output.
Run orvella_dev(const std::string& args) {
  const auto command = "'" + (test_support::bin_dir() / "orvella-dev").string() + "' " + args + " 2>/dev/null";
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.out.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

class OrvellaDev : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvella-dev-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::string with_home(const std::string& rest) const { return "invoke --home '" + home.string() + "' " + rest; }
  std::filesystem::path home;
};

TEST_F(OrvellaDev, PrintsTheMetadata) {
  const auto run = orvella_dev("metadata");
  ASSERT_EQ(run.status, 0);
  const auto metadata = support::json::parse_strict(run.out, {.max_bytes = 16 << 20, .max_depth = 64});
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  EXPECT_EQ((*metadata)["commands"].size(), 155u);
  EXPECT_TRUE((*metadata)["types"].contains("host::Channel"));
}

TEST_F(OrvellaDev, InvokesOneCommandAsAPageAndPrintsOneLine) {
  struct Case {
    std::string args;
    int status;
    std::string line;
  };
  const std::string png = R"('{"filename":"a.png","data":"data:image/png;base64,AA=="}')";
  const Case cases[] = {
      {R"(wsl_path '{"path":"/srv/x","mode":"linux"}')", 0, R"({"ok": "/srv/x"})"},
      {"get_wsl_config", 0, R"({"ok": {"enabled":false}})"},
      {"computer_status", 1, R"({"error": "computer_status is not available yet"})"},
      {R"(--window main --webview panel save_image '{"filename":"a.png","data":"x"}')", 1,
       std::string(R"({"error": ")") + std::string(host::errors::not_window_webview) + "\"}"},
      // The application's own identity and framework operations.
      {"app.identifier", 0, R"({"ok": "edu.orvella.desk"})"},
      // The shell's commands on the desktop facilities: nobody answers the save
      // dialog here, so an export is cancelled.
      {"save_image " + png, 0, R"({"ok": false})"},
      {R"(list_openers '{"path":"notes/report.pdf"}')", 1,
       R"({"error": "Application lookup requires an absolute file path."})"},
      // Refused by the access table exactly as the application refuses them.
      {"NOPE", 1, R"({"error": "Command NOPE not allowed by ACL"})"},
      {"--window loading save_image " + png, 1, R"({"error": "Command save_image not allowed by ACL"})"},
      {R"(app_store_remember '{"paths":[]}')", 1, R"({"error": "Command app_store_remember not allowed by ACL"})"},
      {R"(--url https://evil.example/ wsl_path '{"path":"/x"}')", 1,
       R"({"error": "Command wsl_path not allowed by ACL"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = orvella_dev(with_home(c.args));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.line + "\n");
  }
}

TEST_F(OrvellaDev, RefusesArgumentsItCannotRead) {
  EXPECT_EQ(orvella_dev(with_home("wsl_path '{not json'")).status, 2);
  EXPECT_EQ(orvella_dev("invoke --window").status, 2);
  EXPECT_EQ(orvella_dev("frobnicate").status, 2);
}

}  // namespace
