/*
 * Checks two parts of the desktop shell: the page script that marks the application's own pages,
 * and the plugin that restores and saves window positions. The script is written to a scratch
 * directory and run by node, which prints its results as JSON for comparison. The window test
 * writes a state file, lets fake windows come and go, and reads the same file back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "host/window_state.hpp"
#include "src/app/lib.hpp"
#include "support/process.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using test_support::Json;

// Runs the "app-store" page script in node against a stand-in window object.
TEST(AppStoreScript, MarksOnlyTheApplicationsOwnTopLevelPages) {
  test_support::ScratchDir dir;
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before node reads it.
  std::ofstream(dir / "script.js") << lib::app_store_script();
  std::ofstream(dir / "run.js") << R"js(
const fs = require("fs");
const vm = require("vm");
const script = fs.readFileSync(process.argv[2], "utf8");
const cases = [
  ["orvella:", "localhost", true, null],
  ["https:", "orvella.localhost", true, {other: 1}],
  ["http:", "orvella.localhost", true, null],
  ["http:", "orvella.localhost:8080", true, null],
  ["https:", "example.com", true, null],
  ["orvella:", "localhost", false, null],
];
const out = cases.map(([protocol, host, top, existing]) => {
  const w = {location: {protocol, host}};
  if (existing) w.__RIDAVAVOVIZ__ = existing;
  w.top = top ? w : {};
  vm.runInNewContext(script, {window: w});
  return w.__RIDAVAVOVIZ__ === undefined ? null : w.__RIDAVAVOVIZ__;
});
console.log(JSON.stringify(out));
)js";
  support::process::Options o;
  o.executable = "/usr/bin/node";
  o.arguments = {(dir / "run.js").string(), (dir / "script.js").string()};
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  const auto ran = support::process::run(o, std::chrono::seconds(30), 1 << 16);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(ran->status.code, 0) << ran->stderr_text;
  const auto results = Json::parse(ran->stdout_text);
  // An object that is already there is extended: {other: 1} gains appStore and keeps other. The
  // last three pages, with a port, a foreign host or a parent frame, stay unmarked, and the runner
  // turns undefined into null.
  const Json expected = Json::array(
      {{{"appStore", false}}, {{"other", 1}, {"appStore", false}}, {{"appStore", false}}, nullptr, nullptr, nullptr});
  EXPECT_EQ(results, expected);
}

TEST(WindowState, RestoresMainWindowsButNeverLoadingOrSignIn) {
  test_support::ScratchDir dir;
  const auto file = dir / "state.json";
  std::ofstream(file) << R"({"main":{"x":10,"y":20,"width":900,"height":700},
                            "loading":{"x":1,"y":2,"width":3,"height":4},
                            "license":{"x":1,"y":2,"width":3,"height":4}})";
  test_support::FakeApp app;
  host::window_state::Store store(file, {"loading", "license"});
  // Registered before any window exists, because the saved geometry is expected right after
  // create_window.
  ASSERT_TRUE(app.app().register_plugin(store.plugin()).has_value());
  const host::Geometry original{0, 0, 640, 480};
  for (const std::string label : {"main", "loading", "license"}) {
    auto window = app.app().create_window(host::WindowOptions{label, "orvella://localhost/", "", original});
    ASSERT_TRUE(window.has_value());
    const auto expected = label == "main" ? host::Geometry{10, 20, 900, 700} : original;
    EXPECT_EQ((*window)->geometry(), expected) << label;
  }
  // Saved when a window goes; the excluded ones are never written.
  app.app().window("main")->set_geometry({5, 6, 1000, 800});
  app.app().window("license")->set_geometry({7, 7, 7, 7});
  app.app().window("main")->destroy();
  app.app().window("license")->destroy();
  std::ifstream in(file);
  const auto saved = Json::parse(in);
  EXPECT_EQ(saved.at("main").at("width"), 1000);
  // Width 3 comes from the file written at the start; the 7 set just before the window was
  // destroyed must not show up here.
  EXPECT_EQ(saved.at("license").at("width"), 3) << "left as it was";
}

}  // namespace
