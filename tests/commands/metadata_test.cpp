// The command metadata against the permission list, the declared signatures and
// the shapes of the command set.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/command_table.hpp"
#include "src/app/metadata.hpp"

namespace {

using MetadataJson = metadata::Json;

// The names of config/commands.txt, read as the build reads them: the commands,
// and the names noted as permissions without a command.
struct PermissionList {
  // Sets make the comparison with the described commands independent of the order of the lines,
  // and a name listed twice counts once.
  std::set<std::string> commands, without_command;
};

// Sorts each line of the list into one of two sets: a line that carries the note goes to
// `without_command`, any other name to `commands`. The path starts at the source directory, so the
// test does not depend on where it is run from.
PermissionList read_permission_list() {
  PermissionList list;
  std::ifstream file(ORVELLA_SOURCE_DIR "/config/commands.txt");
  // A fatal assertion cannot be used in a function that returns a value, so an unreadable file is
  // reported here and both sets come back empty.
  EXPECT_TRUE(file) << "cannot read config/commands.txt";
  const std::string note = "# permission without a command";
  for (std::string line; std::getline(file, line);) {
    // A line is a comment only when '#' is its first character; a '#' further along is left for
    // the note search below.
    if (line.empty() || line[0] == '#') continue;
    if (const auto at = line.find(note); at != std::string::npos) {
      // Cuts the note and the spaces before it. For "abc  # permission without a command" the note
      // starts at 5, the last character before it that is no space is at 2, and substr(0, 3) gives
      // "abc".
      list.without_command.insert(line.substr(0, line.find_last_not_of(' ', at - 1) + 1));
    } else {
      // The whole line is the name, so a trailing space in the list would become part of it and
      // fail the comparison.
      list.commands.insert(line);
    }
  }
  return list;
}

// Builds the metadata once for the whole suite, since the tests only read it. The helpers look up
// one record or type, or spell the JSON that a type is expected to have.
class Metadata : public ::testing::Test {
 protected:
  // The suite owns the object through a plain pointer; TearDownTestSuite deletes it after the last
  // test, so references handed out by `record` and `type` hold throughout each test.
  static void SetUpTestSuite() { built = new metadata::Metadata(metadata::build()); }
  static void TearDownTestSuite() { delete built; }

  // Throws for an unknown name, so a missing command fails the test with that name instead of
  // giving a reference to nothing.
  static const metadata::CommandRecord& record(std::string_view name) {
    const auto& all = built->commands;
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.name == name; });
    if (it == all.end()) throw std::runtime_error("no record of " + std::string(name));
    return *it;
  }
  // The id is the full path, such as "server::InitStep", not the short name that the entry itself
  // carries under "name".
  static const MetadataJson& type(std::string_view id) {
    const auto* entry = built->types.find(id);
    if (!entry) throw std::runtime_error("no type " + std::string(id));
    return *entry;
  }
  // The expected form of a named type without type arguments. The empty "generics" array belongs
  // to it, since JSON objects compare equal only when their members do.
  static MetadataJson reference(std::string_view id) {
    return {{"kind", "reference"}, {"name", id}, {"generics", MetadataJson::array()}};
  }
  static MetadataJson text() { return {{"kind", "text"}}; }

  static inline metadata::Metadata* built = nullptr;
};

TEST_F(Metadata, DescribesExactlyTheCommandsOfThePermissionList) {
  const auto list = read_permission_list();
  std::set<std::string> described;
  // A set would swallow a second record of the same name and still equal the list, so the result
  // of the insertion is checked as well.
  for (const auto& r : built->commands) EXPECT_TRUE(described.insert(r.name).second) << r.name << " is described twice";
  // Equality catches both directions: a listed command without a record and a record that the list
  // does not name.
  EXPECT_EQ(described, list.commands);
  // The equality above would still hold for a name that stands in the list both as a command and
  // as a permission without one; this line catches that.
  for (const auto& name : list.without_command) EXPECT_FALSE(described.contains(name)) << name;
}

TEST_F(Metadata, FollowsEachCommandsDeclaredSignature) {
  // The lambda is instantiated for each command id, so the declaration's types are compared at
  // compile time and its names and texts at run time. A fatal assertion inside leaves only the
  // call for that command.
  command_table::for_each_command([&]<command_table::Id I>() {
    using Declaration = command_table::Command<I>;
    using Signature = commands::signature::Of<typename Declaration::Function>;
    const auto& r = record(Declaration::name);
    EXPECT_EQ(r.asynchronous, Declaration::mode == commands::Mode::async) << Declaration::name;
    EXPECT_EQ(r.documentation, Declaration::documentation_text) << Declaration::name;
    EXPECT_FALSE(r.deprecation) << Declaration::name;

    // The front end's arguments: the declared names of the parameters that the
    // host does not supply, in declared order.
    std::vector<std::string> expected;
    // Expands to one step per parameter. The comma fold runs from left to right, which keeps the
    // declared order, and the small lambda called on the spot lets an `if` stand inside the fold.
    // With no parameters nothing runs and `expected` stays empty.
    [&]<std::size_t... N>(std::index_sequence<N...>) {
      (
          [&] {
            if (!commands::signature::host_supplied<std::tuple_element_t<N, typename Signature::Parameters>>)
              expected.emplace_back(Declaration::parameters[N]);
          }(),
          ...);
    }
    (std::make_index_sequence<Signature::arity>{});
    std::vector<std::string> arguments;
    for (const auto& argument : r.arguments) arguments.push_back(argument.first);
    EXPECT_EQ(arguments, expected) << Declaration::name;

    // The result: none, a plain value, or a value or an error text.
    using Result = typename Signature::Result;
    // The branch is chosen at compile time from the declared return type, so each command is
    // checked against just one of the three forms.
    if constexpr (std::is_void_v<Result>) {
      EXPECT_FALSE(r.result) << Declaration::name;
    } else if constexpr (commands::signature::is_result<Result>::value) {
      ASSERT_TRUE(r.result) << Declaration::name;
      EXPECT_TRUE(r.result->contains("ok")) << Declaration::name;
      // `value` gives a null JSON when "error" is missing, so a missing member shows up as a
      // mismatch with the command's name and not as an exception.
      EXPECT_EQ(r.result->value("error", MetadataJson()), text()) << Declaration::name;
    } else {
      ASSERT_TRUE(r.result) << Declaration::name;
      EXPECT_TRUE(r.result->contains("value")) << Declaration::name;
    }
  });
}

TEST_F(Metadata, OnlyTheCommandsWithADocumentationCommentCarryDocumentation) {
  std::set<std::string> documented;
  for (const auto& r : built->commands)
    if (!r.documentation.empty()) documented.insert(r.name);
  // Whole sets are compared, so a command that gains a documentation comment fails this test just
  // as one that loses it does.
  EXPECT_EQ(documented,
            (std::set<std::string>{
                "browser_panel_agent_navigate", "browser_panel_capture", "browser_panel_eval",
                "browser_panel_eval_result", "browser_panel_history", "browser_panel_is_loaded",
                "browser_panel_message", "browser_panel_open", "browser_panel_set_zoom", "browser_panel_status",
                "browser_panel_title", "clear_license", "companion_voice_claim", "companion_voice_intent",
                "computer_refresh_permissions", "copy_file_to", "frontend_log", "get_device_id",
                "get_license_context", "get_license_status", "get_license_token", "list_openers", "new_window",
                "reveal_main_window", "reveal_path", "save_conversation", "save_gateway_token_if_current",
                "save_image", "save_license", "show_license_window", "sign_in_native", "start_oauth_loopback",
                "voice_orb_hide", "voice_orb_show", "voice_orb_update"}));
}

TEST_F(Metadata, RecordsShowEachShape) {
  // The space at the start is part of the expected text: the documentation is kept as it follows
  // the comment marks, untrimmed.
  EXPECT_EQ(record("voice_orb_hide").documentation, " Hide the floating voice orb.");
  EXPECT_EQ(record("clear_license").documentation, " Clear the stored license token (logout).");

  const auto& backend = record("set_display_backend");
  ASSERT_EQ(backend.arguments.size(), 1u);
  EXPECT_EQ(backend.arguments[0].first, "_backend");
  // The argument holds only a reference; the shape of the type is looked up separately among the
  // collected types.
  EXPECT_EQ(backend.arguments[0].second, reference("window_commands::LinuxDisplayBackend"));
  // JSON arrays compare in order, so this pins the order of the variants as well as the pair of
  // declared name and wire name.
  EXPECT_EQ(type("window_commands::LinuxDisplayBackend")["shape"]["variants"],
            MetadataJson::parse(R"([{"name":"Wayland","wire":"wayland"},{"name":"Auto","wire":"auto"}])"));

  // No result at all differs from success with nothing.
  EXPECT_FALSE(record("frontend_log").result.has_value());
  // A command that can fail but returns nothing on success still has a result, whose "ok" is the
  // empty tuple.
  EXPECT_EQ((*record("computer_cancel").result)["ok"], metadata::empty_tuple());

  EXPECT_TRUE(record("error_report_context").asynchronous);
  // A command that cannot fail has its type under "value" and no "error" member; equality of the
  // whole object excludes extra members.
  EXPECT_EQ(*record("error_report_context").result, MetadataJson({{"value", text()}}));
  EXPECT_TRUE(record("get_display_backend").arguments.empty());
  EXPECT_EQ(
      *record("get_display_backend").result,
      MetadataJson({{"value", {{"kind", "optional"}, {"inner", reference("window_commands::LinuxDisplayBackend")}}}}));
  EXPECT_EQ((*record("start_oauth_loopback").result)["ok"], MetadataJson({{"kind", "u16"}}));
  EXPECT_EQ((*record("list_openers").result)["ok"],
            MetadataJson({{"kind", "list"}, {"element", reference("file_openers::OpenerApp")}}));
  // The index fixes the place of the field too: "default" has to be the third one.
  EXPECT_EQ(type("file_openers::OpenerApp")["shape"]["fields"][2]["name"], "default");

  // Declared names in order, host-supplied parameters left out wherever they stand.
  const auto names = [](const metadata::CommandRecord& r) {
    std::vector<std::string> out;
    for (const auto& [name, type] : r.arguments) out.push_back(name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(record("computer_observe")), (V{"bundle_id", "timeout_ms", "expected_epoch"}));
  // Index 1 is `timeout_ms`, the second name in the list checked just above.
  EXPECT_EQ(record("computer_observe").arguments[1].second, MetadataJson({{"kind", "u32"}}));
  EXPECT_EQ(names(record("browser_panel_eval_result")), (V{"id", "expression", "control_epoch", "operation_id"}));
  EXPECT_EQ(names(record("mcp_app_sandbox_create")), (V{"html", "csp"}));
  EXPECT_EQ(names(record("browser_panel_is_loaded")), (V{"id"}));
  EXPECT_EQ(names(record("app_store_remember")), (V{"paths"}));
}

TEST_F(Metadata, AwaitInitializationTakesTheRewrittenChannelOfInitStep) {
  const auto& args = record("await_initialization").arguments;
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].first, "events");
  // The type sent over the channel stays visible as the one generic argument of the reference,
  // while the entry of the channel type below is opaque and says nothing of it.
  EXPECT_EQ(
      args[0].second,
      MetadataJson({{"kind", "reference"}, {"name", "host::Channel"}, {"generics", {reference("server::InitStep")}}}));
  const auto& channel = type("host::Channel");
  EXPECT_EQ(channel["name"], "Channel");
  EXPECT_EQ(channel["module_path"], "host");
  EXPECT_EQ(channel["shape"], MetadataJson({{"kind", "opaque"}, {"rendering", "Channel"}}));
  // "phase" is the member that tells the variants of the type apart on the wire.
  EXPECT_EQ(type("server::InitStep")["shape"]["tag"], "phase");
}

TEST_F(Metadata, NamedTypesAreEnteredOnce) {
  // Two commands return the same type and both hold an equal reference to one id, which is then
  // looked up once in the collection.
  EXPECT_EQ((*record("computer_status").result)["ok"], reference("computer::ComputerStatus"));
  EXPECT_EQ((*record("computer_refresh_permissions").result)["ok"], reference("computer::ComputerStatus"));
  EXPECT_EQ(type("computer::ComputerStatus")["name"], "ComputerStatus");
  EXPECT_EQ(type("computer::ComputerStatus")["module_path"], "computer");
  // The typed events' payloads join the same collection.
  for (const auto* id : {"init_progress::LoadingWindowComplete", "cli::sqlite_migration::SqliteMigrationProgress",
                         "license::OauthTicket", "browser_panel::BrowserPanelOpenRequested",
                         "menu_bar::ComputerMenuAction", "edu::session::EduSessionChanged"}) {
    EXPECT_TRUE(built->types.contains(id)) << id;
  }
  // The comparison covers the whole field objects, so the order of the fields, their wire names,
  // the omissible flag and the empty documentation are all fixed here.
  EXPECT_EQ(type("license::OauthTicket")["shape"]["fields"],
            MetadataJson::parse(R"([
              {"name":"ticket","wire":"ticket","type":{"kind":"text"},"omissible":false,"documentation":""},
              {"name":"port","wire":"port","type":{"kind":"u16"},"omissible":false,"documentation":""}])"));
}

}  // namespace
