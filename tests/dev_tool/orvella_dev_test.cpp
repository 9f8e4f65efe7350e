// The developer's tool run as a separate process, as later end-to-end checks use it.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/harness/https_stand_in.hpp"
#include "tests/harness/pipe_trap.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Runs orvella-dev with `args` (already quoted for the shell) and captures its
// output; a run that takes over 60 s is ended (status 124).
Run orvella_dev(const std::string& args) {
  const auto command =
      "timeout 60 '" + (test_support::bin_dir() / "orvella-dev").string() + "' " + args + " 2>/dev/null";
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.out.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// orvella-dev's session mode on `home`, with `extra` arguments after it, its
// standard input and output piped.
support::Result<support::process::Child> start_session(const std::filesystem::path& home,
                                                       std::vector<std::string> extra = {}) {
  support::process::Options options;
  options.executable = test_support::bin_dir() / "orvella-dev";
  options.arguments = {"session", "--home", home.string()};
  options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
  options.stdin_ = support::process::Stdio::pipe;
  options.stdout_ = support::process::Stdio::pipe;
  return support::process::spawn(options);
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

// What the metadata says of records beyond their fields' keys and types, as
// their owners declare it: a description, the fields' doc texts, the keys that
// may be missing ("omissible"), whether a reader admits other members; every
// optional value is nullable. Fields are {name, wire, type, omissible,
// documentation}; `field` writes one that declares nothing more.
TEST_F(OrvellaDev, TheMetadataCarriesTheRecordsDocumentationAndBindingRules) {
  const auto run = orvella_dev("metadata");
  ASSERT_EQ(run.status, 0);
  const auto metadata = support::json::parse_strict(run.out, {.max_bytes = 16 << 20, .max_depth = 64});
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  using support::json::Json;
  const auto field = [](const char* name, const char* wire, const char* type) {
    return Json{{"name", name}, {"wire", wire}, {"type", Json::parse(type)}, {"omissible", false}, {"documentation", ""}};
  };
  const auto with = [](Json f, bool omissible, const char* documentation = "") {
    f["omissible"] = omissible;
    f["documentation"] = documentation;
    return f;
  };
  const auto record = [](const char* name, const char* module, const char* documentation, bool deny_unknown_fields,
                         std::vector<Json> fields) {
    return Json{{"name", name},
                {"module_path", module},
                {"documentation", documentation},
                {"deprecation", nullptr},
                {"generics", Json::array()},
                {"shape",
                 {{"kind", "record"},
                  {"rename_all", "camelCase"},
                  {"deny_unknown_fields", deny_unknown_fields},
                  {"fields", std::move(fields)}}}};
  };
  const char* flag = R"({"kind":"boolean"})";
  const char* optional_flag = R"({"kind":"optional","inner":{"kind":"boolean"}})";
  const char* texts = R"({"kind":"list","element":{"kind":"text"}})";
  const std::pair<const char*, Json> cases[] = {
      {"computer::ComputerStatus",
       record("ComputerStatus", "computer", "", false,
              {field("supported", "supported", flag),
               with(field("control_supported", "controlSupported", optional_flag), true,
                    "Some platforms provide read-only capture before native input control."),
               field("screen_recording", "screenRecording", flag), field("accessibility", "accessibility", flag),
               field("consent_revision", "consentRevision", R"({"kind":"u32"})"),
               field("desktop_session", "desktopSession",
                     R"({"kind":"reference","name":"computer::ComputerDesktopSession","generics":[]})"),
               field("main_accessibility", "mainAccessibility", optional_flag),
               field("main_screen_recording", "mainScreenRecording", optional_flag),
               field("helper", "helper",
                     R"({"kind":"optional","inner":
                         {"kind":"reference","name":"computer::ComputerHelperPermissions","generics":[]}})")})},
      {"computer::ComputerSnapshotInput",
       record("ComputerSnapshotInput", "computer", "", true,
              {field("bundle_id", "bundleId", R"({"kind":"text"})"),
               with(field("activate", "activate", flag), true,
                    "Bringing the explicitly selected app forward is separate from input control."),
               with(field("include_text", "includeText", flag), true)})},
      {"computer::ComputerActionResult",
       record("ComputerActionResult", "computer", "", false,
              {field("application", "application",
                     R"({"kind":"reference","name":"computer::ComputerApplication","generics":[]})"),
               with(field("status", "status", R"({"kind":"text"})"), false,
                    "\"posted\" means the OS accepted input delivery, not that the app completed a task."),
               field("inspection", "inspection",
                     R"({"kind":"optional","inner":
                         {"kind":"reference","name":"computer::ComputerInspection","generics":[]}})"),
               field("inspection_error", "inspectionError", R"({"kind":"optional","inner":{"kind":"text"}})")})},
      {"mcp_app::Policy",
       record("Policy", "mcp_app",
              " `_meta.ui.csp` of a UI resource (spec `McpUiResourceCsp`). Declared by the\n"
              " MCP server and therefore untrusted: every entry is re-validated here.",
              false,
              {with(field("connect_domains", "connectDomains", texts), true),
               with(field("resource_domains", "resourceDomains", texts), true),
               with(field("frame_domains", "frameDomains", texts), true),
               with(field("base_uri_domains", "baseUriDomains", texts), true)})},
  };
  const auto& types = (*metadata)["types"];
  for (const auto& [id, expected] : cases) {
    ASSERT_TRUE(types.contains(id)) << id;
    EXPECT_EQ(types[id], expected) << id;
  }
  // A record whose owner declares nothing: no documentation, every key required.
  EXPECT_EQ(types["computer::ComputerBounds"]["shape"]["fields"][0], field("x", "x", R"({"kind":"f64"})"));
  EXPECT_EQ(types["computer::ComputerBounds"]["documentation"], "");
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
      {"appshots_shortcut_status", 0, R"({"ok": {"choice":"none","registered":false,"generation":0,"error":null}})"},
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
  EXPECT_EQ(orvella_dev("invoke --frobnicate wsl_path").status, 2);
  EXPECT_EQ(orvella_dev(with_home("--args-file /nonexistent/args.json wsl_path")).status, 2);
  EXPECT_EQ(orvella_dev(with_home("--args-file - wsl_path '{}'")).status, 2) << "arguments given twice";
  // A session's scripted desktop is read strictly before anything starts.
  EXPECT_EQ(orvella_dev("session --window-system /nonexistent/world.json < /dev/null").status, 2);
  const auto world = home / "world.json";
  std::ofstream(world) << R"({"session": "active", "theme": "dark"})";
  EXPECT_EQ(orvella_dev("session --window-system '" + world.string() + "' < /dev/null").status, 2);
  EXPECT_EQ(orvella_dev("session --computer-use nowhere < /dev/null").status, 2);
  // A helper's desktop is only for the fake helper, and read before anything starts.
  EXPECT_EQ(orvella_dev("session --helper-world '" + world.string() + "' < /dev/null").status, 2);
  EXPECT_EQ(orvella_dev("session --computer-use fake --helper-world /nonexistent/world.json < /dev/null").status, 2);
}

// The input of an action goes from the command through the fake helper, which
// sees the session's scripted desktop unless told another, to its record.
TEST_F(OrvellaDev, AFakeHelperPostsInputOnTheSessionsDesktop) {
  const auto world = home / "world.json";
  std::ofstream(world) << R"({"session": "active", "foreground": 812,
    "windows": [{"number": 4194310, "owner": 812, "layer": 0, "onScreen": true,
                 "bounds": {"x": 10, "y": 20, "width": 640, "height": 480}}],
    "running": [{"pid": 812, "applicationId": "org.example.Notes", "entry": "org.example.Notes.desktop",
                 "launched": 1766000000000}]})";
  const auto calls = home / "calls.jsonl";
  std::ofstream(calls)
      << R"({"command":"computer_update_preferences","args":{"input":{"controlEnabled":true,"allowedApps":["org.example.Notes.desktop"],"consentRevision":1}}})"
      << "\n"
      << R"({"command":"computer_control_update","args":{"paused":false}})"
      << "\n"
      << R"({"command":"computer_act","args":{"bundleId":"org.example.Notes.desktop","action":{"type":"key","key":"Enter","modifiers":["Shift"]}}})"
      << "\n";
  const auto session = "session --home '" + home.string() + "' --computer-use fake --window-system '" +
                       world.string() + "'";
  const auto same_desktop = orvella_dev(session + " < '" + calls.string() + "'");
  EXPECT_NE(same_desktop.out.find(R"({"call":3,"ok":{"application")"), std::string::npos) << same_desktop.out;
  EXPECT_NE(same_desktop.out.find(R"("status":"posted")"), std::string::npos) << same_desktop.out;

  // The helper's own desktop: the window has moved there, and what is posted is recorded.
  const auto record = home / "posted.jsonl";
  auto moved = support::json::Json::parse(std::ifstream(world));
  auto helper_world = support::json::Json{{"windowSystem", moved}, {"record", record.string()}};
  const auto helper_file = home / "helper-world.json";
  std::ofstream(helper_file) << helper_world.dump();
  const auto same = orvella_dev(session + " --helper-world '" + helper_file.string() + "' < '" + calls.string() + "'");
  EXPECT_NE(same.out.find(R"("status":"posted")"), std::string::npos) << same.out;
  std::ifstream posted(record);
  const std::string recorded((std::istreambuf_iterator<char>(posted)), std::istreambuf_iterator<char>());
  EXPECT_NE(recorded.find("\"key\""), std::string::npos) << recorded;

  helper_world["windowSystem"]["windows"][0]["bounds"]["x"] = 30;
  std::ofstream(helper_file, std::ios::trunc) << helper_world.dump();
  const auto elsewhere =
      orvella_dev(session + " --helper-world '" + helper_file.string() + "' < '" + calls.string() + "'");
  EXPECT_NE(elsewhere.out.find(R"({"call":3,"error":"The observed app or window changed; input was cancelled"})"),
            std::string::npos)
      << elsewhere.out;
}

TEST_F(OrvellaDev, HelpSaysHowArgumentsAreKeyed) {
  for (const std::string command : {"--help", "invoke --help", "session --help", "metadata --help"}) {
    SCOPED_TRACE(command);
    const auto run = orvella_dev(command);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("usage: orvella-dev")) << run.out;
  }
  const auto invoke = orvella_dev("invoke --help").out;
  EXPECT_NE(invoke.find("camelCase"), std::string::npos) << invoke;
  EXPECT_NE(invoke.find("\"appName\""), std::string::npos) << invoke;
  EXPECT_NE(invoke.find("--args-file FILE"), std::string::npos) << invoke;
}

// The start-up states are registered as the application's set-up hook registers
// them, so the start-up commands answer as in the application; large arguments
// come from a file or standard input.
TEST_F(OrvellaDev, RunsTheSetUpAndReadsArgumentsFromAFile) {
  const auto status = orvella_dev(with_home("--window license get_startup_status"));
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_TRUE(status.out.starts_with(R"({"ok": {"phase":)")) << status.out;

  // A path argument of 1 MiB: beyond what one command-line argument may hold.
  const std::string long_path = "/srv/" + std::string(1 << 20, 'p');
  const auto file = home / "args.json";
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    const std::string args = R"({"path":")" + long_path + R"(","mode":"linux"})";
    std::fwrite(args.data(), 1, args.size(), out);
    std::fclose(out);
  }
  const std::string expected = R"({"ok": ")" + long_path + "\"}\n";
  EXPECT_EQ(orvella_dev(with_home("--args-file '" + file.string() + "' wsl_path")).out, expected);
  EXPECT_EQ(orvella_dev(with_home("--args-file - wsl_path < '" + file.string() + "'")).out, expected);
}

// The session mode through the real program: calls on standard input, answers
// and page events on standard output, in the order they happen.
TEST_F(OrvellaDev, SessionAnswersEachLineInOrderWithThePageEvents) {
  auto child = start_session(home);
  ASSERT_TRUE(child.has_value()) << child.error();
  {
    auto in = child->take_stdin();
    const std::string transcript =
        R"({"command":"event.emit","args":{"event":"note","payload":{"n":1}}})"
        "\n"
        R"({"command":"app.identifier"})"
        "\n"
        "not json\n"
        R"({"command":"wsl_path","args":{"path":"/srv/x","mode":"linux"},"color":1})"
        "\n"
        R"({"window":"probe","url":"https://evil.example/","command":"wsl_path","args":{"path":"/x"}})"
        "\n"
        R"({"window":"license","command":"get_startup_status"})"
        "\n"
        R"({"command":"wsl_path","args":{"path":"/srv/y","mode":"linux"}})";  // no final line feed
    ASSERT_EQ(::write(in.get(), transcript.data(), transcript.size()), static_cast<ssize_t>(transcript.size()));
  }  // standard input closes: the session ends once every call is answered
  support::process::LineReader out(child->take_stdout(), 1 << 20);
  std::vector<support::json::Json> lines;
  for (;;) {
    auto line = out.next(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << line.error();
    ASSERT_NE(line->kind, support::process::LineReader::Kind::timed_out) << "the session did not end";
    if (line->kind == support::process::LineReader::Kind::end) break;
    auto value = support::json::parse_strict(line->text);
    ASSERT_TRUE(value.has_value()) << line->text;
    lines.push_back(std::move(*value));
  }
  const auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 0) << (*status)->describe();

  std::vector<support::json::Json> answers;
  std::optional<std::size_t> note_at, first_answer_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].contains("call")) {
      if (!first_answer_at) first_answer_at = i;
      answers.push_back(lines[i]);
    } else if (lines[i].value("event", "") == "note" && lines[i].value("window", "") == "main") {
      EXPECT_EQ(lines[i]["payload"], support::json::Json({{"n", 1}}));
      note_at = i;
    }
  }
  ASSERT_TRUE(note_at.has_value()) << "the event reached the page of window main";
  EXPECT_LT(*note_at, *first_answer_at) << "the event came before the answer of the call that sent it";
  ASSERT_EQ(answers.size(), 7u);
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i]["call"], i + 1);
  EXPECT_EQ(answers[0]["ok"], nullptr);
  EXPECT_EQ(answers[1]["ok"], "edu.orvella.desk");
  EXPECT_TRUE(answers[2]["error"].get<std::string>().starts_with("the line is not JSON")) << answers[2];
  EXPECT_EQ(answers[3]["error"], R"(unknown member "color" (window, webview, url, command, args, overlap))");
  EXPECT_EQ(answers[4]["error"], "Command wsl_path not allowed by ACL");
  ASSERT_TRUE(answers[5].contains("ok")) << answers[5];
  EXPECT_TRUE(answers[5]["ok"].contains("phase")) << answers[5];
  EXPECT_EQ(answers[6]["ok"], "/srv/y");
}

// Overlapping lines: an overlapping line's answer keeps its number, the next
// plain lines wait for every call before them, and "overlap" must be a boolean.
TEST_F(OrvellaDev, SessionKeepsCallNumbersAcrossOverlappingLines) {
  auto child = start_session(home);
  ASSERT_TRUE(child.has_value()) << child.error();
  {
    auto in = child->take_stdin();
    const std::string transcript =
        // An asynchronous command, answered from a task of its own.
        R"({"command":"await_initialization","args":{"events":"__orvella_channel__:1"}})"
        "\n"
        R"({"command":"app.identifier","overlap":true})"
        "\n"
        R"({"command":"app.identifier","overlap":"yes"})"
        "\n"
        R"({"command":"wsl_path","args":{"path":"/srv/z","mode":"linux"},"overlap":false})"
        "\n";
    ASSERT_EQ(::write(in.get(), transcript.data(), transcript.size()), static_cast<ssize_t>(transcript.size()));
  }
  support::process::LineReader out(child->take_stdout(), 1 << 20);
  std::vector<support::json::Json> answers;
  for (;;) {
    auto line = out.next(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << line.error();
    ASSERT_NE(line->kind, support::process::LineReader::Kind::timed_out) << "the session did not end";
    if (line->kind == support::process::LineReader::Kind::end) break;
    auto value = support::json::parse_strict(line->text);
    ASSERT_TRUE(value.has_value()) << line->text;
    if (value->contains("call")) answers.push_back(std::move(*value));
  }
  const auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 0) << (*status)->describe();

  ASSERT_EQ(answers.size(), 4u);
  std::map<std::size_t, support::json::Json> by_call;
  for (const auto& answer : answers) by_call[answer["call"].get<std::size_t>()] = answer;
  ASSERT_EQ(by_call.size(), 4u) << "a call was answered twice or not at all";
  EXPECT_TRUE(by_call[1].contains("error")) << by_call[1];
  EXPECT_EQ(by_call[2]["ok"], "edu.orvella.desk");
  EXPECT_EQ(by_call[3]["error"], "\"overlap\" must be true or false");
  EXPECT_EQ(by_call[4]["ok"], "/srv/z");
  // The plain lines wait for every call before them: the first two answers are
  // those of calls 1 and 2 (in whichever order they were made), then 3, then 4.
  EXPECT_EQ(answers[2]["call"], 3);
  EXPECT_EQ(answers[3]["call"], 4);
}

// The answers a session under `home` prints for the lines of `input`, in order;
// empty (and a failure) when the session does not end well.
std::vector<support::json::Json> session_answers(const std::filesystem::path& home, const std::string& input) {
  auto child = start_session(home);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  {
    auto in = child->take_stdin();
    if (::write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      ADD_FAILURE() << "cannot write the session's lines";
      return {};
    }
  }  // standard input closes: the session ends once every call is answered
  support::process::LineReader out(child->take_stdout(), 1 << 20);
  std::vector<support::json::Json> answers;
  for (;;) {
    auto line = out.next(std::chrono::seconds(60));
    if (!line || line->kind == support::process::LineReader::Kind::timed_out) {
      ADD_FAILURE() << "the session did not end";
      return {};
    }
    if (line->kind == support::process::LineReader::Kind::end) break;
    auto value = support::json::parse_strict(line->text);
    if (value && value->contains("call")) answers.push_back(std::move(*value));
  }
  const auto status = child->wait_for(std::chrono::seconds(30));
  if (!status || !*status || (*status)->code != 0) ADD_FAILURE() << "the session did not exit with 0";
  return answers;
}

// A session's first lines come after the start-up's first step, the restore of
// the saved Dock icon, as a page's calls do: the first status shows the saved
// choice, and a failed first change keeps its own message rather than the
// restore's read error.
TEST_F(OrvellaDev, SessionCallsComeAfterTheSavedDockIconIsRestored) {
  const auto settings = home / ".local/share/edu.orvella.desk";
  const std::string saved_not_shown = "Dock icon preference could not be saved. The previous icon was restored.";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string lines;
    std::vector<std::string> expected;  // per answer: "ok selected error" or "error TEXT"
  };
  const auto answer_text = [](const support::json::Json& answer) -> std::string {
    if (answer.contains("error")) return "error " + answer["error"].get<std::string>();
    const auto& status = answer["ok"];
    return "ok " + status["selected"].get<std::string>() + " " +
           (status["error"].is_null() ? std::string("-") : status["error"].get<std::string>());
  };
  const Case cases[] = {
      {"indigo saved",
       [&] {
         std::filesystem::create_directories(settings);
         std::ofstream(settings / "dock-icon.json") << R"({"choice":"indigo"})";
       },
       "{\"command\":\"dock_icon_status\"}\n",
       {"ok indigo -"}},
      {"a settings file that cannot be read or replaced",
       [&] { std::filesystem::create_directories(settings / "dock-icon.json"); },
       "{\"command\":\"dock_icon_update\",\"args\":{\"choice\":\"graphite\"}}\n{\"command\":\"dock_icon_status\"}\n",
       {"error " + saved_not_shown, "ok default " + saved_not_shown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    c.prepare();
    std::vector<std::string> seen;
    for (const auto& answer : session_answers(home, c.lines)) seen.push_back(answer_text(answer));
    EXPECT_EQ(seen, c.expected);
  }
}

// A named pipe in the place of the Dock icon's settings, which the start-up
// reads on the main thread as its first step, never holds the start: it
// reaches the sign-in, and the icon's status says why the saved icon is not shown.
TEST_F(OrvellaDev, APipeAtTheDockIconSettingsNeverHoldsTheStart) {
  test_support::PipeTrap trap(home / ".local/share/edu.orvella.desk/dock-icon.json");
  auto child = start_session(home);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto in = child->take_stdin();
  support::process::LineReader out(child->take_stdout(), 1 << 20);
  // Sends one line and answers its reply, skipping events.
  const auto ask = [&](const std::string& line) -> support::json::Json {
    const auto text = line + "\n";
    if (::write(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    for (;;) {
      auto next = out.next(std::chrono::seconds(30));
      if (!next || next->kind != support::process::LineReader::Kind::line) return nullptr;
      auto value = support::json::parse_strict(next->text);
      if (value && value->contains("call")) return std::move(*value);
    }
  };
  bool answered = true;
  const bool signing_in = waits::until([&] {
    auto answer = ask(R"({"window":"license","command":"get_startup_status"})");
    if (answer.is_null()) return !(answered = false);
    return answer["ok"]["phase"] == "signIn";
  });
  ASSERT_TRUE(answered) << "no answer to get_startup_status";
  ASSERT_TRUE(signing_in) << "the start-up did not reach the sign-in";
  auto status = ask(R"({"command":"dock_icon_status"})");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["selected"], "default");
  EXPECT_EQ(status["ok"]["error"], "Saved Dock icon could not be read");

  in.reset();  // standard input closes: the session ends
  const auto ended = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->code, 0) << (*ended)->describe();
}

// A call held in flight by the account service: an overlapping line is
// answered while it waits, and a plain line would not be.
TEST_F(OrvellaDev, SessionAnswersAnOverlappingLineWhileTheCallBeforeItIsHeld) {
  // The sign-in's answer waits until the test lets it go.
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  test_support::HttpsStandIn account;
  account.on("/api/auth/sign-in/username", [&arrived, released](const test_support::ReceivedRequest&) {
    arrived.set_value();
    released.wait_for(std::chrono::seconds(30));
    return test_support::Reply::json(401, R"({"message":"Invalid username or password"})");
  });
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Releaser() { (*this)(); }
  } let_go{release};

  auto child = start_session(home, {"--account-service", account.origin(), "--account-ca", account.ca_file().string()});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto in = child->take_stdin();
  support::process::LineReader out(child->take_stdout(), 1 << 20);
  const auto send = [&](const std::string& line) {
    const auto text = line + "\n";
    return ::write(in.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // The next answer printed, skipping events.
  const auto next_answer = [&]() -> std::optional<support::json::Json> {
    for (;;) {
      auto line = out.next(std::chrono::seconds(30));
      if (!line || line->kind != support::process::LineReader::Kind::line) return std::nullopt;
      auto value = support::json::parse_strict(line->text);
      if (value && value->contains("call")) return std::move(*value);
    }
  };

  // Once the start-up waits at the sign-in window, a sign-in can start.
  std::size_t number = 0;
  bool sent = true, answered = true;
  const bool settled = waits::until([&] {
    if (!send(R"({"window":"license","command":"get_startup_status"})")) return !(sent = false);
    auto answer = next_answer();
    if (!answer) return !(answered = false);
    EXPECT_EQ((*answer)["call"], ++number);
    return (*answer)["ok"]["phase"] == "signIn";
  });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(answered) << "no answer to get_startup_status";
  ASSERT_TRUE(settled);

  ASSERT_TRUE(send(R"({"window":"license","command":"edu_sign_in","args":{"input":{"username":"ada","password":"pw","remember":false}}})"));
  const auto sign_in = ++number;
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the sign-in never reached the service";

  ASSERT_TRUE(send(R"({"window":"license","command":"edu_status","overlap":true})"));
  const auto overlapping = ++number;
  auto first = next_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["call"], overlapping) << "the overlapping line waited for the held call: " << first->dump();
  EXPECT_EQ((*first)["ok"]["phase"], "signingIn") << *first;

  let_go();  // the service answers: the sign-in ends, refused
  auto second = next_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["call"], sign_in);
  EXPECT_TRUE(second->contains("error")) << *second;

  in.reset();  // standard input closes: the session ends
  const auto status = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 0) << (*status)->describe();
}

}  // namespace
