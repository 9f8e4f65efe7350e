// The Computer Use records as the page receives them (key order, absent and
// null members, numbers) and the readers of the three records handed in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "src/computer/computer.hpp"

namespace {

using namespace computer;
using support::json::Json;
using support::json::OrderedJson;

template <class T>
std::string written(const T& value) {
  return OrderedJson(value).dump();
}

ComputerApplication app(std::string id, std::optional<std::string> icon = std::nullopt) {
  return {std::move(id), "Text Edit", true, false, std::move(icon)};
}

ComputerInspection inspection() {
  ComputerElement button{{"AXPress"}, false, 0, "AXButton", "OK", std::nullopt, std::nullopt,
                         ComputerBounds{10, 20.5, 80, 24}};
  ComputerElement field{{}, true, 1, "AXTextField", std::nullopt, "hello", "Name", std::nullopt};
  return {"0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", app("org.example.Edit"), {button, field}, "OK hello", false,
          ComputerBounds{0, 0, 800, 600}};
}

TEST(ComputerRecords, EachRecordIsWrittenWithItsKeysInTableOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  ComputerStatus merged{true, std::nullopt, false, false, 1, ComputerDesktopSession::active, true, true,
                        ComputerHelperPermissions{false, false, "The helper did not answer"}};
  ComputerSnapshot snapshot{app("org.example.Edit", "data:image/png;base64,AA=="),
                            "2026-12-18T04:00:00.125+00:00",
                            "data:image/png;base64,AA==",
                            640,
                            480,
                            ComputerBounds{1, 2, 3, 4},
                            std::nullopt,
                            "Accessibility is not allowed",
                            false};
  ComputerActionResult posted{app("org.example.Edit"), "posted", std::nullopt, std::nullopt};
  ComputerActionResult performed{app("org.example.Edit"), "performed", inspection(), std::nullopt};
  struct Case {
    const char* name;
    std::string json;
    const char* expected;
  };
  // The start of a long record, as far as `expected` goes.
  const auto head = [](std::string json, std::string_view expected) { return json.substr(0, expected.size()); };
  constexpr const char* observed = R"({"changed":false,"notifications":[],"inspection":{"snapshotId":)";
  constexpr const char* performed_head =
      R"({"application":{"bundleId":"org.example.Edit","name":"Text Edit","running":true,"foreground":false,)"
      R"("icon":null},"status":"performed","inspection":{"snapshotId":)";
  const Case cases[] = {
      {"status before the helper's report", written(ComputerStatus{.screen_recording = true,
                                                                   .desktop_session = ComputerDesktopSession::locked}),
       R"({"supported":true,"screenRecording":true,"accessibility":false,"consentRevision":1,)"
       R"("desktopSession":"locked","mainAccessibility":null,"mainScreenRecording":null,"helper":null})"},
      {"status with a failed helper report", written(merged),
       R"({"supported":true,"screenRecording":false,"accessibility":false,"consentRevision":1,)"
       R"("desktopSession":"active","mainAccessibility":true,"mainScreenRecording":true,)"
       R"("helper":{"accessibility":false,"screenRecording":false,"error":"The helper did not answer"}})"},
      {"status declaring control support", written(ComputerStatus{.control_supported = false}),
       R"({"supported":true,"controlSupported":false,"screenRecording":false,"accessibility":false,)"
       R"("consentRevision":1,"desktopSession":"unavailable","mainAccessibility":null,)"
       R"("mainScreenRecording":null,"helper":null})"},
      {"application without an icon", written(app("org.example.Edit")),
       R"({"bundleId":"org.example.Edit","name":"Text Edit","running":true,"foreground":false,"icon":null})"},
      {"bounds with whole values and non-finite ones", written(ComputerBounds{120, nan, inf, -inf}),
       R"({"x":120.0,"y":null,"width":null,"height":null})"},
      {"inspection", written(inspection()),
       R"({"snapshotId":"0f8c2a1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","application":{"bundleId":"org.example.Edit",)"
       R"("name":"Text Edit","running":true,"foreground":false,"icon":null},"elements":[)"
       R"({"actions":["AXPress"],"editable":false,"id":0,"role":"AXButton","title":"OK","value":null,)"
       R"("description":null,"bounds":{"x":10.0,"y":20.5,"width":80.0,"height":24.0}},)"
       R"({"actions":[],"editable":true,"id":1,"role":"AXTextField","title":null,"value":"hello",)"
       R"("description":"Name","bounds":null}],"text":"OK hello","truncated":false,)"
       R"("bounds":{"x":0.0,"y":0.0,"width":800.0,"height":600.0}})"},
      {"snapshot", written(snapshot),
       R"({"application":{"bundleId":"org.example.Edit","name":"Text Edit","running":true,"foreground":false,)"
       R"("icon":"data:image/png;base64,AA=="},"capturedAt":"2026-12-18T04:00:00.125+00:00",)"
       R"("image":"data:image/png;base64,AA==","width":640,"height":480,)"
       R"("bounds":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},"text":null,)"
       R"("textError":"Accessibility is not allowed","truncated":false})"},
      {"observation without changes", head(written(ComputerObservation{false, {}, inspection()}), observed),
       observed},
      {"posted action", written(posted),
       R"({"application":{"bundleId":"org.example.Edit","name":"Text Edit","running":true,"foreground":false,)"
       R"("icon":null},"status":"posted","inspection":null,"inspectionError":null})"},
      {"performed action", head(written(performed), performed_head), performed_head},
      {"empty application list", OrderedJson(std::vector<ComputerApplication>{}).dump(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

TEST(ComputerRecords, TheSnapshotInputReaderIsStrict) {
  struct Case {
    const char* json;
    std::optional<ComputerSnapshotInput> read;  // none: refused
  };
  const Case cases[] = {
      {R"({"bundleId":"a.b"})", ComputerSnapshotInput{"a.b", false, false}},
      {R"({"includeText":true,"bundleId":"a.b","activate":true})", ComputerSnapshotInput{"a.b", true, true}},
      {R"(["a.b"])", ComputerSnapshotInput{"a.b", false, false}},
      {R"(["a.b",true])", ComputerSnapshotInput{"a.b", true, false}},
      {R"(["a.b",false,true])", ComputerSnapshotInput{"a.b", false, true}},
      {R"({"bundleId":"a.b","activate":null})", std::nullopt},
      {R"({"bundleId":"a.b","extra":1})", std::nullopt},
      {R"({"activate":true})", std::nullopt},
      {R"({"bundleId":7})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a.b",false,false,false])", std::nullopt},
      {R"(["a.b","yes"])", std::nullopt},
      {R"("a.b")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<ComputerSnapshotInput>(Json::parse(c.json));
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.json;
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.json;
    }
  }
  const auto extra = support::json::decode<ComputerSnapshotInput>(Json::parse(R"({"bundleId":"a.b","zoom":1})"));
  ASSERT_FALSE(extra);
  for (const char* word : {"zoom", "bundleId", "activate", "includeText"})
    EXPECT_NE(extra.error().find(word), std::string::npos) << extra.error();
  const auto four = support::json::decode<ComputerSnapshotInput>(Json::parse(R"(["a",true,true,true])"));
  ASSERT_FALSE(four);
  EXPECT_NE(four.error().find('4'), std::string::npos) << four.error();
}

TEST(ComputerRecords, ThePermissionKindReadsItsTwoNamesAsStringsOrUnitObjects) {
  struct Case {
    const char* json;
    std::optional<ComputerPermissionKind> read;
  };
  const Case cases[] = {
      {R"("accessibility")", ComputerPermissionKind::accessibility},
      {R"("screenRecording")", ComputerPermissionKind::screenRecording},
      {R"({"screenRecording":null})", ComputerPermissionKind::screenRecording},
      {R"("ScreenRecording")", std::nullopt},
      {R"("screen_recording")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"screenRecording":true})", std::nullopt},
      {R"({"camera":null})", std::nullopt},
      {R"({"accessibility":null,"screenRecording":null})", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<ComputerPermissionKind>(Json::parse(c.json));
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.json;
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.json;
    }
  }
  const auto unknown = support::json::decode<ComputerPermissionKind>(Json::parse(R"("camera")"));
  ASSERT_FALSE(unknown);
  for (const char* word : {"camera", "accessibility", "screenRecording"})
    EXPECT_NE(unknown.error().find(word), std::string::npos) << unknown.error();
}

TEST(ComputerRecords, TheApplicationReaderIsLenientAboutExtraMembersAndTheIcon) {
  const ComputerApplication plain{"a.b", "A", true, false, std::nullopt};
  struct Case {
    const char* json;
    std::optional<ComputerApplication> read;
  };
  const Case cases[] = {
      {R"({"bundleId":"a.b","name":"A","running":true,"foreground":false})", plain},
      {R"({"bundleId":"a.b","name":"A","running":true,"foreground":false,"icon":null,"pid":4})", plain},
      {R"({"bundleId":"a.b","name":"A","running":true,"foreground":false,"icon":"data:x"})",
       ComputerApplication{"a.b", "A", true, false, "data:x"}},
      {R"(["a.b","A",true,false,null])", plain},
      {R"({"bundleId":"a.b","name":"A","foreground":false})", std::nullopt},
      {R"({"bundleId":"a.b","name":"A","running":"yes","foreground":false})", std::nullopt},
      {R"({"bundleId":"a.b","name":"A","running":true,"foreground":false,"icon":3})", std::nullopt},
      {R"(["a.b","A",true,false])", std::nullopt},
      {R"("a.b")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<ComputerApplication>(Json::parse(c.json));
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.json;
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.json;
    }
  }
  const auto missing = support::json::decode<ComputerApplication>(Json::parse(R"({"bundleId":"a","name":"A"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("running"), std::string::npos) << missing.error();
}

}  // namespace
