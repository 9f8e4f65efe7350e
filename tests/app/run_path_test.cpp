// The run path of the README, headless: the stand-in account service program
// and the stand-in local service, and the application's core pointed at the
// first with --account-service/--account-ca. A user-name sign-in from the
// sign-in window reaches the main window, and the local service starts with
// the student's model gateway in its environment; the signed-in student's
// computer history answers the main window's page only.
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/service_stand_in.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {

using namespace std::chrono_literals;
// Answers keep their members in the order printed.
using Json = support::json::OrderedJson;

// Reads a child's output one line at a time, each wait bounded.
class Lines {
 public:
  explicit Lines(support::process::UniqueFd fd) : reader_(std::move(fd), 1 << 20) {}
  std::optional<std::string> next(std::chrono::milliseconds limit = 60s) {
    auto read = reader_.next(limit);
    if (!read || read->kind != support::process::LineReader::Kind::line) return std::nullopt;
    return std::move(read->text);
  }

 private:
  support::process::LineReader reader_;
};

std::optional<std::string> value_after(Lines& lines, const std::string& prefix) {
  while (auto line = lines.next(20s))
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  return std::nullopt;
}

// The core driven through `orvella-dev session`, one call at a time.
class Session {
 public:
  explicit Session(support::process::Child child)
      : child_(std::move(child)), in_(child_.take_stdin()), out_(child_.take_stdout()) {}
  // The answer of a call; the lines printed before it are kept in `before`.
  Json call(const std::string& window, const std::string& command, const Json& args = Json::object(),
            const Json& members = Json::object()) {
    before.clear();
    Json line = {{"window", window}, {"command", command}, {"args", args}};
    line.update(members);
    // The start-up closes the sign-in window once the main window shows: a
    // later call opens it again on its own page.
    if (window == "license") line["url"] = "orvella://localhost/edu-sign-in.html";
    const auto text = line.dump() + "\n";
    EXPECT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto number = ++calls_;
    while (auto answer = out_.next()) {
      auto doc = Json::parse(*answer, nullptr, false);
      if (doc.is_object() && doc.value("call", 0) == number) return doc;
      before.push_back(std::move(doc));
    }
    ADD_FAILURE() << "no answer to " << command;
    return Json::object();
  }

  std::vector<Json> before;

 private:
  support::process::Child child_;
  support::process::UniqueFd in_;
  Lines out_;
  int calls_ = 0;
};

// The stand-in account service and the core in a session of its own under
// `dir` (home "home", the stand-in local service's record "service.json"),
// signed in as "ada" and started up to "ready". `before_start` runs once the
// home exists, before the core starts.
class RunPath : public ::testing::Test {
 protected:
  void sign_in(const std::function<void(const std::filesystem::path& home)>& before_start = {}) {
    std::filesystem::create_directories(dir / "home");
    if (before_start) before_start(dir / "home");
    support::process::Options account;
    account.executable = test_support::bin_dir() / "account-stand-in";
    account.arguments = {"--record", (dir / "account.jsonl").string()};
    account.stdout_ = support::process::Stdio::pipe;
    auto spawned = support::process::spawn(account);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    account_service.emplace(std::move(*spawned));
    printed.emplace(account_service->take_stdout());
    const auto origin = value_after(*printed, "origin: ");
    const auto ca = value_after(*printed, "ca-file: ");
    ASSERT_TRUE(origin && ca);

    // The account session keeps the student's desktop token in the session's
    // Secret Service: a keyring daemon of its own, unlocked with a throw-away password.
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
      GTEST_SKIP() << "no session bus can be had here (scripts/bootstrap installs dbus and gnome-keyring)";
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    support::process::Options core;
    core.executable = "dbus-run-session";
    core.arguments = {"--",
                      "sh",
                      "-c",
                      "printf run-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; "
                      "exec \"$0\" \"$@\"",
                      (test_support::bin_dir() / "orvella-dev").string(),
                      "session",
                      "--home",
                      (dir / "home").string(),
                      "--account-service",
                      *origin,
                      "--account-ca",
                      *ca};
    core.environment = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        std::string(test_support::kStandInRecord) + "=" + (dir / "service.json").string()};
    core.new_process_group = true;
    core.stdin_ = support::process::Stdio::pipe;
    core.stdout_ = support::process::Stdio::pipe;
    auto child = support::process::spawn(core);
    ASSERT_TRUE(child.has_value()) << child.error();
    session.emplace(std::move(*child));

    // The sign-in window's page signs in once the start-up waits at the sign-in step.
    const auto waiting_from = std::chrono::steady_clock::now();
    while (session->call("license", "get_startup_status").value("ok", Json::object()).value("phase", "") != "signIn")
      ASSERT_LT(std::chrono::steady_clock::now() - waiting_from, 60s) << "the start-up never waited at the sign-in step";

    const auto signed_in = session->call(
        "license", "edu_sign_in", {{"input", {{"username", "ada"}, {"password", "ada-password-1"}, {"remember", false}}}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();

    // The start-up goes on to the local service and the main window.
    std::string phase;
    Json last = Json::object({{"ok", Json::object()}});
    (void)waits::until([&] {
      const auto status = session->call("license", "get_startup_status");
      // The start-up closes the sign-in window on its way to "ready": a call that
      // meets the closing window is refused, and the next one opens it again.
      if (status.value("error", "") == "Command get_startup_status not allowed by ACL") return false;
      last = status;
      if (!status.contains("ok")) return true;
      phase = status["ok"].value("phase", "");
      return phase == "ready" || phase == "failed";
    });
    ASSERT_TRUE(last.contains("ok")) << last.dump();
    ASSERT_NE(phase, "failed") << last.dump();
    // "ready" comes only after the start-up has shown the main window and closed
    // the sign-in window.
    ASSERT_EQ(phase, "ready");
  }

  test_support::ScratchDir dir;
  std::optional<support::process::Child> account_service;
  std::optional<Lines> printed;
  std::optional<Session> session;
};

TEST_F(RunPath, AUserNameSignInAgainstTheStandInsReachesTheMainWindow) {
  sign_in();
  if (IsSkipped() || HasFatalFailure()) return;
  auto& session = *this->session;
  const auto status = session.call("main", "edu_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["phase"], "signedIn");
  EXPECT_EQ(status["ok"]["username"], "ada");

  // The local service was started with the student's gateway in its environment.
  const auto record = test_support::read_stand_in_record(dir / "service.json");
  ASSERT_TRUE(record.has_value());
  const auto& env = record->start["env"];
  EXPECT_EQ(env.value("RIDAVAVOVIZ_PROVIDER_LABEL", ""), "edu=Kestrant");
  EXPECT_NE(env.value("RIDAVAVOVIZ_CONFIG_CONTENT", "").find("http://127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(env.contains("ORVELLA_CODEX_PROXY_RESOLVER_URL"));

  // A call that names a page channel opens it, as a page does, and the records
  // sent down it print in order before the answer.
  const auto ready = session.call("main", "await_initialization", {{"events", "__orvella_channel__:7"}});
  ASSERT_TRUE(ready.contains("ok")) << ready.dump();
  std::vector<Json> records;
  for (const auto& line : session.before)
    if (line.contains("channel")) records.push_back(line);
  ASSERT_FALSE(records.empty()) << "no channel record printed";
  for (const auto& r : records) {
    EXPECT_EQ(r["channel"], 7);
    EXPECT_EQ(r["window"], "main");
  }
  EXPECT_EQ(records.back()["message"], Json({{"phase", "done"}}));
}

// With no private profile opened, the history lives in the application data
// folder, owner-only. The start-up's restore found collection switched on
// without Accessibility (this run has no desktop) and switched it off with its
// reason; only the main window's own page is answered, after its arguments
// are decoded.
TEST_F(RunPath, TheSignedInStudentsComputerHistoryAnswersOnlyTheMainWindow) {
  const auto folder = dir / "home" / ".local" / "share" / "edu.orvella.desk" / "computer-history";
  sign_in([&](const std::filesystem::path&) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "preferences.json")
        << R"({"enabled":true,"allowedApps":["org.example.Notes"],"consentRevision":1,"retentionDays":7})";
  });
  if (IsSkipped() || HasFatalFailure()) return;
  auto& session = *this->session;

  const auto status = session.call("main", "computer_history_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "accessibility", "collecting", "preferences",
                                            "consentRevision", "recordCount", "lastRecordedAt", "error"}));
  EXPECT_EQ(status["ok"]["accessibility"], false);
  EXPECT_EQ(status["ok"]["collecting"], false);
  EXPECT_EQ(status["ok"]["preferences"]["enabled"], false);
  EXPECT_EQ(status["ok"]["error"],
            "Application text access is unavailable; review access settings before resuming history.");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);
  ASSERT_EQ(::stat((folder / "history.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  ASSERT_EQ(::stat((folder / "preferences.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  const Json on = {{"enabled", true}, {"allowedApps", {"org.example.Notes"}}, {"consentRevision", 1},
                   {"retentionDays", 7}};
  EXPECT_EQ(session.call("main", "computer_history_update", {{"input", on}}).value("error", ""),
            "Application text access is unavailable; unlock the desktop and review access settings");
  const auto cleared = session.call("main", "computer_history_clear");
  ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
  EXPECT_EQ(cleared["ok"]["recordCount"], 0);
  EXPECT_EQ(cleared["ok"]["error"], nullptr);
  const auto page = session.call("main", "computer_history_query", {{"input", Json::object()}});
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  EXPECT_EQ(page["ok"].dump(), R"({"records":[],"cursor":null})");

  // A further main window is refused by the check, a foreign page by the
  // access table; a malformed input is refused while it is decoded.
  EXPECT_EQ(session.call("main-1", "computer_history_status").value("error", ""),
            "Computer access is available only from the main Orvella app");
  EXPECT_EQ(session.call("main-1", "computer_history_pause").value("error", ""),
            "Computer access is available only from the main Orvella app");
  EXPECT_EQ(session.call("main", "computer_history_status", Json::object(),
                         {{"webview", "probe"}, {"url", "https://example.org/"}})
                .value("error", ""),
            "Command computer_history_status not allowed by ACL");
  const auto malformed = session.call("main-1", "computer_history_query", {{"input", {{"limit", "ten"}}}});
  EXPECT_EQ(malformed.value("error", "").rfind("invalid args `input` for command `computer_history_query`", 0), 0u)
      << malformed.dump();
}

}  // namespace
