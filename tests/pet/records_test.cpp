// The pet's records and their checks, as pure functions: the strict readers,
// the writers' key order, the text rules, the PNG data URL walker over crafted
// images, the voice record's limits and the background level.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/pet/companion_png.hpp"
#include "src/pet/companion_rules.hpp"
#include "support/json.hpp"
#include "tests/harness/pet_png.hpp"

namespace {

using support::json::Json;
using namespace std::chrono_literals;
using test_support::png_chunk;
using test_support::png_ihdr_data;
using test_support::png_url;

// These four keys are enough for the reader and the validation to accept a payload, so a test can
// change one thing and know that the change caused any refusal. A new Json is built on each call,
// so one case can't leak into the next.
Json base_payload() { return Json{{"selected", "dewey"}, {"name", "Bun"}, {"size", 64}, {"tasks", Json::array()}}; }

// The smallest voice record the reader takes. The cases add one member to it, such as `working` or
// `transcript`, and the members it leaves out show how absent values are written.
Json voice_record() { return Json{{"token", "v-1"}, {"label", "Call"}, {"active", true}}; }

// Reads `payload` strictly (as the command channel does) and gives the
// reader's refusal, or the validation's message, or "" when accepted.
std::string outcome(const Json& payload) {
  // The payload goes through text on purpose: what is decoded is the strict parser's result, not
  // the Json built in memory, so number forms such as 64.5 or -1 are judged as they would arrive.
  auto text = support::json::dump(payload);
  auto parsed = support::json::parse_strict(*text);
  // The prefixes tell the stages apart. A parser refusal starts with "parse: ", a reader refusal
  // with "reader: ", and a validation message stands bare, which lets one table look at the reader
  // alone and another compare whole messages.
  if (!parsed) return "parse: " + parsed.error();
  auto read = support::json::decode<companion_records::CompanionWindowPayload>(*parsed);
  if (!read) return "reader: " + read.error();
  // Validation needs a decoded record, so it runs last. A payload with a mistyped member never
  // reaches the range and text rules.
  auto valid = companion_rules::validate(*read);
  return valid ? "" : valid.error();
}

// `times` counts pieces, not bytes. Forty of the character U+732B make 120 bytes of UTF-8, which
// is how a limit of 40 characters is told from a limit of 40 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Valid apart from what the caller does with `id`. The four keys are the whole set the reader
// knows for a task, so adding one more is enough to have it refused.
Json task(const std::string& id) { return Json{{"id", id}, {"title", "Draft"}, {"state", "working"}, {"label", "Now"}}; }

// An image is accepted only together with the pet "custom", and a sprite is refused for "dewey",
// so sprite cases start here. The result is a whole new payload: a case must assign it first and
// set `sprite` afterwards, or the sprite would be overwritten.
Json custom(std::uint32_t width, std::uint32_t height) {
  Json p = base_payload();
  p["selected"] = "custom";
  p["image"] = png_url(test_support::png_image(width, height));
  return p;
}

struct ReaderCase {
  // Printed when the check fails, since the loop gives no other hint of which row it was on.
  const char* name;
  // Gets a fresh base payload by reference and changes it in place, or replaces it whole.
  std::function<void(Json&)> mutate;
  // True when the reader itself must refuse. A validation message doesn't count as a refusal here.
  bool refused;
};

TEST(PetRecords, ReadersRefuseWhatIsNotTheRecords) {
  // Null splits two ways: for an optional member such as `locale` it means none, for a required
  // one such as `tasks` it is refused. Keys and listed values are matched by exact case. Rows with
  // two assignments join them by the comma operator, which runs left to right, so the record or
  // list exists before a member of it is changed.
  const ReaderCase cases[] = {
      {"the base payload", [](Json&) {}, false},
      {"no tasks", [](Json& p) { p.erase("tasks"); }, true},
      {"tasks null", [](Json& p) { p["tasks"] = nullptr; }, true},
      {"context null is none", [](Json& p) { p["context"] = nullptr; }, false},
      {"locale null is none", [](Json& p) { p["locale"] = nullptr; }, false},
      {"a key in another case", [](Json& p) { p["currentTaskId"] = "a"; }, true},
      {"Selected with a capital", [](Json& p) { p["Selected"] = p["selected"]; }, true},
      {"an extra key", [](Json& p) { p["colour"] = "red"; }, true},
      {"size 65536", [](Json& p) { p["size"] = 65536; }, true},
      {"size -1", [](Json& p) { p["size"] = -1; }, true},
      {"size 64.5", [](Json& p) { p["size"] = 64.5; }, true},
      {"size as text", [](Json& p) { p["size"] = "64"; }, true},
      {"a task state with a capital", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["tasks"][0]["state"] = "Working"; },
       true},
      {"a task with an extra key", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["tasks"][0]["x"] = 1; }, true},
      {"a sprite field of 256", [](Json& p) { p["sprite"] = {{"columns", 256}, {"rows", 1}, {"frames", 1}, {"fps", 1}}; },
       true},
      {"a context kind not listed",
       [](Json& p) { p["context"] = Json::array({Json{{"token", "t"}, {"kind", "Project"}, {"label", "L"}}}); }, true},
      {"voice Token in another case",
       [](Json& p) {
         p["voice"] = voice_record();
         // `Token` is added beside the proper `token`, so nothing required is missing and the
         // refusal can come only from the unknown key.
         p["voice"]["Token"] = "x";
       },
       true},
      {"voice working 256", [](Json& p) { p["voice"] = voice_record(), p["voice"]["working"] = 256; }, true},
      {"voice working -1", [](Json& p) { p["voice"] = voice_record(), p["voice"]["working"] = -1; }, true},
      {"voice working 1.5", [](Json& p) { p["voice"] = voice_record(), p["voice"]["working"] = 1.5; }, true},
      {"voice state Speaking", [](Json& p) { p["voice"] = voice_record(), p["voice"]["state"] = "Speaking"; }, true},
      {"voice state null", [](Json& p) { p["voice"] = voice_record(), p["voice"]["state"] = nullptr; }, false},
      {"a submission without state",
       [](Json& p) { p["voice"] = voice_record(), p["voice"]["submission"] = {{"id", "s"}}; }, true},
      {"a submission state not listed",
       [](Json& p) { p["voice"] = voice_record(), p["voice"]["submission"] = {{"id", "s"}, {"state", "done"}}; }, true},
      {"a line with an extra key",
       [](Json& p) {
         p["voice"] = voice_record();
         // The first three keys make a complete line; `at` is the one the reader doesn't know.
         // Unknown keys are thus refused at depth too, inside a list within the voice record.
         p["voice"]["transcript"] = Json::array({Json{{"id", "1"}, {"role", "user"}, {"text", "hi"}, {"at", 0}}});
       },
       true},
      {"the role status", [](Json& p) {
         p["voice"] = voice_record();
         // `status` is a listed role next to `user`. The wording table below shows `bot` refused
         // in the same place.
         p["voice"]["transcript"] = Json::array({Json{{"id", "1"}, {"role", "status"}, {"text", "hi"}}});
       },
       false},
  };
  for (const auto& c : cases) {
    Json payload = base_payload();
    c.mutate(payload);
    const auto got = outcome(payload);
    // Looks only at the prefix, so the row checks who refused and not why. The full text is
    // printed because a wrong stage, such as "parse: ", would otherwise look like plain
    // acceptance.
    EXPECT_EQ(got.starts_with("reader: "), c.refused) << c.name << ": " << got;
  }
  // An exponent is a fraction to the reader, also when its value is whole.
  auto parsed = support::json::parse_strict(R"({"selected":"dewey","name":"Bun","size":6.4e1,"tasks":[]})");
  // Stops the test here on a failed parse, as the next line dereferences the result. It also shows
  // that the parser takes the exponent and that the refusal is the reader's.
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(support::json::decode<companion_records::CompanionWindowPayload>(*parsed));
}

// The refusal is compared whole, so the wording, the order of the keys listed as expected and the
// exception prefix are all part of what these rows hold fixed.
struct WordingCase {
  const char* name;
  bool request;         // a CompanionWindowRequest; else a CompanionWindowPayload
  // Raw text rather than a Json, so that a row can also hold a top-level array, and so that the
  // order of keys as sent can differ from the order in which they are judged.
  const char* text;     // as the page sends it
  std::string refusal;  // "" accepted
};

// What the page is told: the record, key or value at fault in the pet's own
// words, unknown keys before any member, then the members in their order.
TEST(PetRecords, RefusalsNameTheKeyOrValueAtFault) {
  // Goes before refusals of a wrong JSON type: an array for an object, a fraction for an integer,
  // a text for a flag.
  const std::string type = "[json.exception.type_error.302] ";
  // Goes before refusals where the type isn't at fault: an unknown key, a missing or null required
  // member, an integer out of range, or a text that isn't a listed variant.
  const std::string other = "[json.exception.other_error.501] ";
  // Order decides which of two faults is told. `zz` is sent before `Size`, yet `Size` is named, as
  // capitals sort first. With `name` missing and `size` 64.5, the missing key wins because `name`
  // comes before `size` in the record. Null reads as missing for a required member, but as a wrong
  // type for an action's `type` and for an entry in the task list. Integer ranges are those of the
  // field's type, so the reader takes sizes that validation later refuses. `hide` ignores extra
  // keys, while `open` refuses them.
  const WordingCase cases[] = {
      {"a payload that is no object", false, "[]",
       type + "invalid type: array, expected an object for `CompanionWindowPayload`"},
      {"two unknown keys: the first in key order", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"zz":1,"Size":2})",
       other + "unknown field `Size` of CompanionWindowPayload, expected one of `selected`, `name`, `locale`, `size`, "
               "`image`, `sprite`, `tasks`, `currentTaskID`, `voice`, `context`"},
      {"an unknown key before a missing one", false, R"({"selected":"dewey","size":64.5,"tasks":[],"extra":1})",
       other + "unknown field `extra` of CompanionWindowPayload, expected one of `selected`, `name`, `locale`, "
               "`size`, `image`, `sprite`, `tasks`, `currentTaskID`, `voice`, `context`"},
      {"a missing key before a later mistyped one", false, R"({"selected":"dewey","size":64.5,"tasks":[]})",
       other + "missing field `name`"},
      {"a required key null", false, R"({"selected":"dewey","name":null,"size":64,"tasks":[]})",
       other + "missing field `name`"},
      {"a number for a string", false, R"({"selected":5,"name":"Bun","size":64,"tasks":[]})",
       type + "invalid type: number, expected a string for `selected`"},
      {"a fraction for an integer", false, R"({"selected":"dewey","name":"Bun","size":64.5,"tasks":[]})",
       type + "invalid type: number, expected an integer for `size`"},
      {"an integer above its type", false, R"({"selected":"dewey","name":"Bun","size":65536,"tasks":[]})",
       other + "invalid value: 65536 for `size`, expected an integer from 0 to 65535"},
      {"a negative integer", false, R"({"selected":"dewey","name":"Bun","size":-1,"tasks":[]})",
       other + "invalid value: -1 for `size`, expected an integer from 0 to 65535"},
      {"a text for a list", false, R"({"selected":"dewey","name":"Bun","size":64,"tasks":"x"})",
       type + "invalid type: string, expected an array for `tasks`"},
      {"a null task", false, R"({"selected":"dewey","name":"Bun","size":64,"tasks":[null]})",
       type + "invalid type: null, expected an object for `CompanionWindowTask`"},
      {"a task state not listed", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[{"id":"a","title":"T","state":"Working","label":"L"}]})",
       other + "unknown variant `Working` for `state`"},
      {"a task state that is no text", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[{"id":"a","title":"T","state":1,"label":"L"}]})",
       type + "invalid type: number, expected a string for `state`"},
      {"a task with a key of its own", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[{"id":"a","title":"T","state":"idle","label":"L","x":1}]})",
       other + "unknown field `x` of CompanionWindowTask, expected one of `id`, `title`, `state`, `label`"},
      {"a sprite field above 255", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"sprite":{"columns":1,"rows":1,"frames":1,"fps":256}})",
       other + "invalid value: 256 for `fps`, expected an integer from 0 to 255"},
      {"a sprite as an array", false, R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"sprite":[1,1,1,1]})",
       type + "invalid type: array, expected an object for `CompanionSprite`"},
      {"a text for a flag", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"voice":{"token":"v","label":"Call","active":"yes"}})",
       type + "invalid type: string, expected a boolean for `active`"},
      {"an optional integer with a fraction", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"voice":{"token":"v","label":"Call","active":true,"working":1.5}})",
       type + "invalid type: number, expected an integer for `working`"},
      {"a line's role not listed", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"voice":{"token":"v","label":"Call","active":true,)"
       R"("transcript":[{"id":"1","role":"bot","text":"hi"}]}})",
       other + "unknown variant `bot` for `role`"},
      {"an empty submission", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"voice":{"token":"v","label":"Call","active":true,)"
       R"("submission":{}}})",
       other + "missing field `id`"},
      {"optional keys null", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"voice":{"token":"v","label":"Call","active":true,)"
       R"("state":null,"muted":null,"transcript":null,"submission":null},"locale":null,"context":null})",
       ""},
      {"a number for a context detail", false,
       R"({"selected":"dewey","name":"Bun","size":64,"tasks":[],"context":[{"token":"t","kind":"tool","label":"L","detail":5}]})",
       type + "invalid type: number, expected a string for `detail`"},
      {"no action", true, R"({"lease":"l"})", other + "missing field `action`"},
      {"a null action", true, R"({"lease":"l","action":null})", other + "missing field `action`"},
      {"an action that is no object", true, R"({"lease":"l","action":[]})",
       type + "invalid type: array, expected an object for `CompanionWindowAction`"},
      {"an action without type", true, R"({"lease":"l","action":{}})", other + "missing field `type`"},
      {"a null type", true, R"({"lease":"l","action":{"type":null}})",
       type + "invalid type: null, expected a string for `type`"},
      {"a type in another case", true, R"({"lease":"l","action":{"type":"Open"}})",
       other + "unknown variant `Open` for `type`"},
      {"a kind with a key of its own", true, R"({"lease":"l","action":{"type":"open","taskID":"a","task":"a"}})",
       other + "unknown field `task` of Open, expected one of `type`, `taskID`"},
      {"a kind's field null", true, R"({"lease":"l","action":{"type":"open","taskID":null}})",
       other + "missing field `taskID`"},
      {"a number among the context tokens", true,
       R"({"lease":"l","action":{"type":"submit","token":"v","text":"hi","context":["a",1]}})",
       type + "invalid type: number, expected a string for `context`"},
      {"a text for the context tokens", true,
       R"({"lease":"l","action":{"type":"submit","token":"v","text":"hi","context":"a"}})",
       type + "invalid type: string, expected an array for `context`"},
      {"a height above its type", true, R"({"lease":"l","action":{"type":"layout","height":70000}})",
       other + "invalid value: 70000 for `height`, expected an integer from 0 to 65535"},
      {"a text for muted", true, R"({"lease":"l","action":{"type":"output","token":"v","muted":"no"}})",
       type + "invalid type: string, expected a boolean for `muted`"},
      {"hide with other keys", true, R"({"lease":"l","action":{"type":"hide","x":1}})", ""},
      {"the lease before the action", true, R"({"lease":1,"action":{}})",
       type + "invalid type: number, expected a string for `lease`"},
      {"an unknown key before the lease", true, R"({"lease":1,"x":1})",
       other + "unknown field `x` of CompanionWindowRequest, expected one of `lease`, `action`"},
  };
  for (const auto& c : cases) {
    auto parsed = support::json::parse_strict(c.text);
    // The texts are well-formed JSON, so a failure here means a broken row. Asserting also
    // protects the dereference below.
    ASSERT_TRUE(parsed) << c.name;
    // Generic because the two decodes return different types. Both turn into a string here, empty
    // for accepted, and so can be the two arms of one conditional.
    const auto refusal = [](const auto& read) { return read ? std::string() : read.error(); };
    // Only the chosen arm is evaluated, so a request text is never tried as a payload or the other
    // way round.
    const auto got = c.request ? refusal(support::json::decode<companion_records::CompanionWindowRequest>(*parsed))
                               : refusal(support::json::decode<companion_records::CompanionWindowPayload>(*parsed));
    EXPECT_EQ(got, c.refusal) << c.name;
  }
}

TEST(PetRecords, WritersKeepFieldOrderWithNullsAndOmissions) {
  // Decoded straight from the Json, with no pass through text: this test is about what the writers
  // put out.
  auto read = support::json::decode<companion_records::CompanionWindowPayload>(base_payload());
  ASSERT_TRUE(read);
  // Comparing the dumped text, not the Json values, makes key order count. The absent `locale`,
  // `image`, `sprite`, `currentTaskID` and `voice` are written as null, but an absent `context`
  // leaves no key at all.
  EXPECT_EQ(companion_records::write(*read).dump(),
            R"({"selected":"dewey","name":"Bun","locale":null,"size":64,"image":null,"sprite":null,"tasks":[],)"
            R"("currentTaskID":null,"voice":null})");

  Json with_voice = base_payload();
  with_voice["voice"] = voice_record();
  // An empty list is not the same as none: it has to come back as [] below, where the payload
  // without `context` had no such key.
  with_voice["context"] = Json::array();
  read = support::json::decode<companion_records::CompanionWindowPayload>(with_voice);
  ASSERT_TRUE(read);
  // The voice record mixes both habits. `working` and `submission` are left out when absent, while
  // `state`, `muted`, `outputMuted`, `transcript`, `attention` and `screen` are written as null.
  EXPECT_EQ(companion_records::write(*read->voice).dump(),
            R"({"token":"v-1","label":"Call","active":true,"state":null,"muted":null,"outputMuted":null,)"
            R"("transcript":null,"attention":null,"screen":null})");
  EXPECT_EQ(companion_records::write(*read).at("context").dump(), "[]");

  // Zero is a value, not an absence. A writer that tested `working` for truth instead of presence
  // would drop the key here.
  with_voice["voice"]["working"] = 0;
  // Like `context`, an empty transcript must stay [] and not fall back to null.
  with_voice["voice"]["transcript"] = Json::array();
  with_voice["voice"]["submission"] = {{"state", "sent"}, {"id", "s"}};
  // Keys are given here as label, kind, token and must come out as token, kind, label. That is
  // neither this order nor the alphabetical one, so the writer has to set the order itself.
  with_voice["context"] = Json::array({Json{{"label", "L"}, {"kind", "tool"}, {"token", "t"}}});
  read = support::json::decode<companion_records::CompanionWindowPayload>(with_voice);
  ASSERT_TRUE(read);
  const auto written = companion_records::write(*read);
  // Places the two optional keys: `working` stands between `attention` and `screen`, and
  // `submission` comes last.
  EXPECT_EQ(written.at("voice").dump(),
            R"({"token":"v-1","label":"Call","active":true,"state":null,"muted":null,"outputMuted":null,)"
            R"("transcript":[],"attention":null,"working":0,"screen":null,"submission":{"id":"s","state":"sent"}})");
  // `detail` is absent from the item and is left out of the output, not written as null.
  EXPECT_EQ(written.at("context").dump(), R"([{"token":"t","kind":"tool","label":"L"}])");

  // A snapshot nobody has filled must still be writable, and shows all three of its keys, with an
  // empty lease, a null payload and a false flag.
  companion_records::CompanionWindowSnapshot empty;
  EXPECT_EQ(companion_records::write(empty).dump(), R"({"lease":"","payload":null,"expanded":false})");
}

struct PayloadCase {
  const char* name;
  // May replace the payload as a whole, as the sprite rows do with `custom`.
  std::function<void(Json&)> mutate;
  std::string message;  // "" accepted
};

TEST(PetRecords, ValidationRunsItsStepsInOrderWithTheirMessages) {
  // Shared by several rules: size from 48 to 128, a name that is not blank, has at most 40
  // characters and no control characters, and at most 12 tasks. Thirteen tasks therefore give this
  // message and not the one for the task list.
  const std::string presentation = "The desktop pet presentation is invalid";
  // For faults within the list: a repeated id, or a title or label that is too long. A title of
  // 200 characters passes and one of 201 doesn't.
  const std::string tasks = "The desktop task list is invalid";
  const std::string context = "The pet context selection is invalid";
  // Covers a field outside its own range, and a sprite on a pet that isn't custom. Seventeen
  // columns give this message although 17 x 1 is also more than 16 cells, so the single fields are
  // judged before the product.
  const std::string sprite = "The pet sprite animation is invalid";
  // Two rules share it. 4 x 5 makes 20 cells, above 16; 2 x 2 makes 4 cells, too few for 5 frames.
  const std::string cells = "Use up to 16 pet sprite cells";
  // Needs the image's real dimensions. 300 x 100 in 3 columns and 1 row gives cells of 100 x 100
  // and passes; 256 x 100 fails, as 256 doesn't divide by 3.
  const std::string square = "Pet sprite cells must be square and divide the PNG evenly";
  // Shared by the token, label and attention of the voice record, with limits of 128, 100 and 300
  // characters.
  const std::string control = "The pet voice control is invalid";
  const std::string transcript = "The pet voice transcript is invalid";
  // Plain int parameters let a row ask for values such as 0 or 17, which the reader accepts for a
  // sprite field (up to 255) and validation must refuse.
  const auto sprite_of = [](int columns, int rows, int frames, int fps) {
    return Json{{"columns", columns}, {"rows", rows}, {"frames", frames}, {"fps", fps}};
  };
  const auto tasks_of = [](int n) {
    Json list = Json::array();
    // The ids t0, t1 and so on differ, so a long list breaks the count rule alone and not the one
    // against repeated ids.
    for (int i = 0; i < n; ++i) list.push_back(task("t" + std::to_string(i)));
    return list;
  };
  const auto items_of = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back({{"token", "c" + std::to_string(i)}, {"kind", "project"}, {"label", "Item"}});
    return list;
  };
  const auto lines_of = [](int n) {
    Json list = Json::array();
    // Ids are bare numbers from "0", all different, and the text is short, so a row that changes
    // one line has a single fault.
    for (int i = 0; i < n; ++i) list.push_back({{"id", std::to_string(i)}, {"role", "user"}, {"text", "hi"}});
    return list;
  };
  const auto voice = [](std::function<void(Json&)> change) {
    // `change` is captured by value because the returned function runs long after this call has
    // ended. A reference to the parameter would dangle by then.
    return [change](Json& p) {
      // The record must be in place before `change` runs, as the rows set single members such as
      // `working` on it.
      p["voice"] = voice_record();
      change(p["voice"]);
    };
  };
  // Limits come in pairs, the last value accepted and the first refused. Rows with two faults fix
  // the order of the steps: language before presentation, presentation before the known pet, the
  // image before the sprite, and the voice's task count before its token. Pet names and locales
  // match exactly, so "Custom", "orvella " and "EN" are refused. An image without "custom" and
  // "custom" without an image give the same message.
  const PayloadCase cases[] = {
      {"size 48", [](Json& p) { p["size"] = 48; }, ""},
      {"size 128", [](Json& p) { p["size"] = 128; }, ""},
      {"size 47", [](Json& p) { p["size"] = 47; }, presentation},
      {"size 129", [](Json& p) { p["size"] = 129; }, presentation},
      {"a name of 40", [](Json& p) { p["name"] = repeat("a", 40); }, ""},
      {"a name of 41", [](Json& p) { p["name"] = repeat("a", 41); }, presentation},
      {"40 Chinese characters", [](Json& p) { p["name"] = repeat("\u732b", 40); }, ""},
      {"a name of spaces", [](Json& p) { p["name"] = "   "; }, presentation},
      {"a name with a tab", [](Json& p) { p["name"] = "B\tun"; }, presentation},
      {"a name with a line feed", [](Json& p) { p["name"] = "B\nun"; }, presentation},
      {"a name with U+00A0 inside", [](Json& p) { p["name"] = "B\u00a0un"; }, ""},
      {"a name with U+0085", [](Json& p) { p["name"] = "B\u0085un"; }, presentation},
      {"13 tasks", [&](Json& p) { p["tasks"] = tasks_of(13); }, presentation},
      {"locale zht", [](Json& p) { p["locale"] = "zht"; }, ""},
      {"locale tr", [](Json& p) { p["locale"] = "tr"; }, ""},
      {"locale EN", [](Json& p) { p["locale"] = "EN"; }, "The desktop pet language is invalid"},
      {"locale en-GB", [](Json& p) { p["locale"] = "en-GB"; }, "The desktop pet language is invalid"},
      {"locale empty", [](Json& p) { p["locale"] = ""; }, "The desktop pet language is invalid"},
      {"bad locale and bad size: language first",
       [](Json& p) { p["locale"] = "xx", p["size"] = 1; }, "The desktop pet language is invalid"},
      {"13 tasks and an unknown pet: presentation first",
       [&](Json& p) { p["tasks"] = tasks_of(13), p["selected"] = "cat"; }, presentation},
      {"the pet null", [](Json& p) { p["selected"] = "null"; }, ""},
      {"Custom with a capital", [](Json& p) { p["selected"] = "Custom"; }, "Choose a known pet"},
      {"orvella and a space", [](Json& p) { p["selected"] = "orvella "; }, "Choose a known pet"},
      {"custom without image", [](Json& p) { p["selected"] = "custom"; }, "Custom pets require a local PNG image"},
      {"stacky with image", [](Json& p) { p["selected"] = "stacky", p["image"] = png_url(test_support::png_image(8, 8)); },
       "Custom pets require a local PNG image"},
      {"two tasks with one id", [](Json& p) { p["tasks"] = Json::array({task("a"), task("a")}); }, tasks},
      {"a title of 200", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["tasks"][0]["title"] = repeat("t", 200); }, ""},
      {"a title of 201", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["tasks"][0]["title"] = repeat("t", 201); }, tasks},
      {"a label of 81", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["tasks"][0]["label"] = repeat("l", 81); }, tasks},
      {"currentTaskID naming no task", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["currentTaskID"] = "b"; },
       "The current pet task is no longer available"},
      {"currentTaskID with no tasks", [](Json& p) { p["currentTaskID"] = "a"; },
       "The current pet task is no longer available"},
      {"currentTaskID naming a task", [](Json& p) { p["tasks"] = Json::array({task("a")}), p["currentTaskID"] = "a"; }, ""},
      {"64 context items", [&](Json& p) { p["context"] = items_of(64); }, ""},
      {"65 context items", [&](Json& p) { p["context"] = items_of(65); }, context},
      {"two items with one token", [&](Json& p) { p["context"] = items_of(1), p["context"].push_back(p["context"][0]); },
       context},
      {"a token equal to a task id",
       [&](Json& p) { p["tasks"] = Json::array({task("c0")}), p["context"] = items_of(1); }, ""},
      {"a detail of 300", [&](Json& p) { p["context"] = items_of(1), p["context"][0]["detail"] = repeat("d", 300); }, ""},
      {"a detail of 301", [&](Json& p) { p["context"] = items_of(1), p["context"][0]["detail"] = repeat("d", 301); },
       context},
      {"working 64", voice([](Json& v) { v["working"] = 64; }), ""},
      {"working 65", voice([](Json& v) { v["working"] = 65; }), "The pet voice task count is invalid"},
      {"working 65 and a blank token: the count first",
       voice([](Json& v) { v["working"] = 65, v["token"] = " "; }), "The pet voice task count is invalid"},
      {"a token of 128", voice([](Json& v) { v["token"] = repeat("k", 128); }), ""},
      {"a token of 129", voice([](Json& v) { v["token"] = repeat("k", 129); }), control},
      {"a token with a line feed", voice([](Json& v) { v["token"] = "a\nb"; }), control},
      {"a label of 100", voice([](Json& v) { v["label"] = repeat("l", 100); }), ""},
      {"a label of 101", voice([](Json& v) { v["label"] = repeat("l", 101); }), control},
      {"an attention of 300", voice([](Json& v) { v["attention"] = repeat("a", 300); }), ""},
      {"an attention of 301", voice([](Json& v) { v["attention"] = repeat("a", 301); }), control},
      {"an attention of spaces", voice([](Json& v) { v["attention"] = "  "; }), control},
      {"a submission id of 129", voice([](Json& v) { v["submission"] = {{"id", repeat("s", 129)}, {"state", "sent"}}; }),
       "The pet voice submission is invalid"},
      {"a submission sent", voice([](Json& v) { v["submission"] = {{"id", "s"}, {"state", "sent"}}; }), ""},
      {"12 lines", voice([&](Json& v) { v["transcript"] = lines_of(12); }), ""},
      {"13 lines", voice([&](Json& v) { v["transcript"] = lines_of(13); }), transcript},
      {"two lines with one id", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"].push_back(v["transcript"][0]); }),
       transcript},
      {"a line id equal to a task id",
       [&](Json& p) {
         // The id "0" is also the one `lines_of` gives its first line. Ids must be unique within
         // their own list, not across tasks and transcript.
         p["tasks"] = Json::array({task("0")});
         p["voice"] = voice_record();
         p["voice"]["transcript"] = lines_of(1);
       },
       ""},
      {"a line of 1200", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = repeat("x", 1200); }),
       ""},
      {"a line of 1201", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = repeat("x", 1201); }),
       transcript},
      {"a line of spaces and breaks", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = " \n \r\n"; }),
       transcript},
      {"a line with tab, line feed, carriage return",
       voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = "a\tb\nc\rd"; }), ""},
      {"a line with U+0085", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = "a\u0085"; }),
       transcript},
      {"a line with U+007F", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = "a\x7f"; }),
       transcript},
      {"a line with U+00A0", voice([&](Json& v) { v["transcript"] = lines_of(1), v["transcript"][0]["text"] = "a\u00a0"; }), ""},
      {"a 4 x 4 sprite of 16 frames on 256 x 256",
       [&](Json& p) { p = custom(256, 256), p["sprite"] = sprite_of(4, 4, 16, 12); }, ""},
      {"13 fps", [&](Json& p) { p = custom(256, 256), p["sprite"] = sprite_of(4, 4, 16, 13); }, sprite},
      {"0 frames", [&](Json& p) { p = custom(256, 256), p["sprite"] = sprite_of(4, 4, 0, 12); }, sprite},
      {"17 columns", [&](Json& p) { p = custom(256, 256), p["sprite"] = sprite_of(17, 1, 1, 1); }, sprite},
      {"4 columns and 5 rows", [&](Json& p) { p = custom(256, 256), p["sprite"] = sprite_of(4, 5, 1, 1); }, cells},
      {"2 x 2 with 5 frames", [&](Json& p) { p = custom(256, 256), p["sprite"] = sprite_of(2, 2, 5, 1); }, cells},
      {"3 x 1 on 300 x 100", [&](Json& p) { p = custom(300, 100), p["sprite"] = sprite_of(3, 1, 3, 8); }, ""},
      {"3 x 1 on 256 x 100", [&](Json& p) { p = custom(256, 100), p["sprite"] = sprite_of(3, 1, 3, 8); }, square},
      {"a sprite with dewey", [&](Json& p) { p["sprite"] = sprite_of(1, 1, 1, 1); }, sprite},
      {"a refused image and sprite: the image first",
       [&](Json& p) { p = custom(256, 256), p["image"] = "data:image/jpeg;base64,AA==", p["sprite"] = sprite_of(0, 0, 0, 0); },
       "Custom pets must be local PNG data"},
  };
  for (const auto& c : cases) {
    Json payload = base_payload();
    c.mutate(payload);
    // Compares the whole outcome, so a row that the reader turned down by mistake fails as well:
    // its text would start with "reader: ".
    EXPECT_EQ(outcome(payload), c.message) << c.name;
  }
}

struct PngCase {
  const char* name;
  std::string text;  // the whole image text
  // Compared in full, which tells apart steps that refuse the same image for different reasons.
  std::string message;  // "" accepted
};

// Puts the signature first and then the chunks just as given, without adding or sorting any, so
// that a row can leave out IEND, repeat IHDR or put IEND before IDAT.
std::string walk(std::initializer_list<std::string> chunks) {
  std::string out(test_support::kPngSignature);
  for (const auto& chunk : chunks) out += chunk;
  return png_url(out);
}

TEST(PetRecords, PngWalkerOverCraftedImages) {
  // A chunk takes 12 bytes besides its data (length, type and CRC), so this one, with 13 bytes of
  // data, takes 25.
  const std::string header = png_chunk("IHDR", png_ihdr_data(4, 4));
  // Two letters are no compressed pixel data, yet images built from them are accepted: the walker
  // judges the chunks and doesn't unpack the pixels.
  const std::string data = png_chunk("IDAT", "xx");
  const std::string end = png_chunk("IEND", "");
  // The common answer when the chunks don't end as they should: no IEND, IEND before any IDAT, a
  // byte left after IEND, or a chunk whose length runs past the end of the file.
  const std::string incomplete = "The pet PNG is incomplete";
  // Given for chunk types outside the accepted IHDR, PLTE, tRNS, IDAT and IEND. The rows try a
  // text chunk, a gamma chunk and acTL, which marks an animated PNG.
  const std::string metadata = "Import the static PNG again to remove unsupported metadata";
  // One message for three faults: fewer than 57 bytes, more than 262,144 bytes, or no PNG
  // signature.
  const std::string too_large = "The pet PNG is invalid or too large";
  // A file of exactly `n` bytes: IHDR, one IDAT padded to fit, IEND.
  const auto sized = [&](std::size_t n) {
    // The fixed part is 8 bytes of signature, 25 of IHDR, 12 around the IDAT data and 12 of IEND,
    // 57 in all. With n = 57 the IDAT is empty; with n = 262,144 it holds 262,087 zeros. Below 57
    // the unsigned subtraction would wrap, so the 56-byte row is built by hand.
    return walk({header, png_chunk("IDAT", std::string(n - 57, '\0')), end});
  };
  // An image text of `n` bytes, its prefix of another type (refused by the second step).
  const auto url_of_length = [](std::size_t n) { return "data:image/gif;base64," + std::string(n - 22, 'A'); };
  // Both data URL prefixes have 22 characters, so inserting at 30 puts the line break eight
  // characters into the Base64. Files of 262,144 and 262,145 bytes both encode to 349,528
  // characters, 349,550 with the prefix. That is under the text limit of 360,000, so only the
  // decoded size can tell them apart. At 360,001 characters the length is refused before the type
  // is looked at. A wrong CRC is accepted.
  const PngCase cases[] = {
      {"1 x 1", png_url(test_support::png_image(1, 1)), ""},
      {"512 x 512", png_url(test_support::png_image(512, 512)), ""},
      {"PNG in capitals", "data:image/PNG;base64,AAAA", "Custom pets must be local PNG data"},
      {"another image type", "data:image/gif;base64,AAAA", "Custom pets must be local PNG data"},
      {"shorter than the prefix", "data:image", "Custom pets must be local PNG data"},
      {"a line break in the Base64", walk({header, data, end}).insert(30, "\n"), "The pet PNG is invalid"},
      {"no padding", "data:image/png;base64,AAAAAA", "The pet PNG is invalid"},
      {"56 bytes", png_url(std::string(test_support::kPngSignature) + std::string(48, 'x')), too_large},
      {"57 bytes", sized(57), ""},
      {"262,144 bytes", sized(262'144), ""},
      {"262,145 bytes", sized(262'145), too_large},
      {"no signature", png_url(std::string(64, 'x')), too_large},
      {"513 x 1", walk({png_chunk("IHDR", png_ihdr_data(513, 1)), data, end}),
       "Use a pet image up to 512 \u00d7 512 pixels"},
      {"a width of 0", walk({png_chunk("IHDR", png_ihdr_data(0, 4)), data, end}),
       "Use a pet image up to 512 \u00d7 512 pixels"},
      {"first chunk not IHDR", walk({data, header, end}), "The pet PNG has no valid image header"},
      {"an IHDR of 12 bytes", walk({png_chunk("IHDR", png_ihdr_data(4, 4).substr(0, 12)), data, end, end}),
       "The pet PNG has no valid image header"},
      {"tEXt", walk({header, png_chunk("tEXt", "a\0b"), data, end}), metadata},
      {"gAMA", walk({header, png_chunk("gAMA", "abcd"), data, end}), metadata},
      {"acTL", walk({header, png_chunk("acTL", "abcdefgh"), data, end}), metadata},
      {"PLTE and tRNS between IDATs", walk({header, data, png_chunk("PLTE", "abc"), png_chunk("tRNS", "a"), data, end}),
       ""},
      {"a second IHDR", walk({header, png_chunk("IHDR", png_ihdr_data(4, 4)), data, end}),
       "The pet PNG has an invalid image header"},
      {"a byte after IEND", png_url(std::string(test_support::kPngSignature) + header + data + end + "x"), incomplete},
      {"IEND before IDAT", walk({header, end, data}), incomplete},
      {"no IEND", walk({header, data, data}), incomplete},
      {"a chunk past the end", png_url(std::string(test_support::kPngSignature) + header + data +
                                       png_chunk("IDAT", "abcdef").substr(0, 12)),
       incomplete},
      {"a wrong CRC", walk({header, png_chunk("IDAT", "xx", false), end}), ""},
      {"an image text of 360,000 bytes", url_of_length(360'000), "Custom pets must be local PNG data"},
      {"an image text of 360,001 bytes", url_of_length(360'001), "Use a static PNG smaller than 256 KiB"},
  };
  for (const auto& c : cases) {
    // Calls the walker directly and not through a payload, so the messages come from this step
    // alone.
    const auto got = companion_png::png(c.text);
    EXPECT_EQ(got ? std::string() : got.error(), c.message) << c.name;
  }
}

TEST(PetRecords, TextRulesCountScalarValuesAndControlCharacters) {
  // A submission may have up to 5000 characters, far more than a transcript line's 1200.
  EXPECT_TRUE(companion_rules::submission(repeat("a", 5000)));
  EXPECT_FALSE(companion_rules::submission(repeat("a", 5001)));
  // 1 + 4999 + 1 makes 5001. The text is counted as it stands, so spaces at the ends are not
  // trimmed off before the limit applies.
  EXPECT_FALSE(companion_rules::submission(" " + repeat("a", 4999) + " "));
  EXPECT_FALSE(companion_rules::submission("    "));
  EXPECT_FALSE(companion_rules::submission("\n\n"));
  // Tab, line feed and carriage return are allowed in a submission, unlike in a pet's name. Other
  // control characters, such as the escape below, are refused.
  EXPECT_TRUE(companion_rules::submission("a\tb\nc\r\nd"));
  EXPECT_FALSE(companion_rules::submission("a\x1b"));
  // Two characters, well within the limit of 10, so the refusal is for being blank: the
  // ideographic space and the em space count as white space, not just the ASCII one.
  EXPECT_FALSE(companion_rules::text("\u3000\u2003", 10));
  EXPECT_FALSE(companion_rules::text("a\x7f", 10));
  // U+009F is the last of the control characters above ASCII. The next line takes U+00A0, just
  // past them.
  EXPECT_FALSE(companion_rules::text("a\u009f", 10));
  // Two characters but three bytes in UTF-8, so a limit of 2 would refuse it if bytes were
  // counted.
  EXPECT_TRUE(companion_rules::text("a\u00a0", 2));
}

TEST(PetRecords, BackgroundLevelFollowsBothLeases) {
  // An hour past the clock's zero leaves room to go back a second later in the test without a
  // negative time.
  const companion_rules::Instant t0{std::chrono::hours(1)};
  companion_records::CompanionWindowPayload payload;
  companion_rules::State state;
  companion_rules::VoiceLease voice{"v", t0};
  // The voice lease alone gives level 2, with no state lease or payload. It holds for less than 90
  // seconds: 89 counts, 90 no longer does.
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 89s), 2);
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 90s), 0);

  // Drops the voice lease, so the levels from here on come from the state alone.
  voice = {};
  state.lease = "lease";
  state.renewed = t0;
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 44s), 0);  // no payload
  state.payload = payload;
  // A live lease with a payload gives level 1. This lease lasts half as long as the voice's: at 44
  // seconds it holds, at 45 it is over.
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 44s), 1);
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 45s), 0);
  state.voice_requested = t0;
  // A voice request lifts level 1 to 2. It was made at t0 and is 44 seconds old here.
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 44s), 2);
  state.voice_requested = t0 - 1s;
  // One second earlier makes the request 45 seconds old, and the level falls back to 1 although
  // the lease itself still holds.
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 44s), 1);
  // Cleared so that the next check can owe its level to the active voice in the payload and not to
  // a request.
  state.voice_requested.reset();
  state.payload->voice = companion_records::CompanionWindowVoice{"v", "Call", true};
  // The third member of the voice record is `active`. An active voice in the payload is enough for
  // level 2, with neither a request nor a voice lease.
  EXPECT_EQ(companion_rules::background(state, voice, t0 + 44s), 2);
}

TEST(PetRecords, StateViewsCompareExactly) {
  companion_rules::State state;
  // With no payload, asking for no context must still succeed, whether the list is absent or
  // empty. Only a named token fails, as there is nothing to match it.
  EXPECT_TRUE(state.context(std::nullopt));
  EXPECT_TRUE(state.context(std::vector<std::string>{}));
  EXPECT_FALSE(state.context(std::vector<std::string>{"a"}));
  companion_records::CompanionWindowPayload payload;
  payload.tasks = {{"Task", "T", companion_records::CompanionWindowTaskState::idle, "L"}};
  payload.context = std::vector<companion_records::CompanionContext>{{"a", companion_records::CompanionContextKind::tool, "A"}};
  payload.voice = companion_records::CompanionWindowVoice{"v", "Call", false};
  // Present but blank: an ideographic space and a plain one.
  payload.voice->attention = "\u3000 ";
  // The state takes a copy, so later changes must go through `state.payload`. Changing the local
  // `payload` after this line would have no effect on the checks.
  state.payload = payload;
  EXPECT_TRUE(state.task("Task"));
  EXPECT_FALSE(state.task("task"));
  EXPECT_TRUE(state.context(std::vector<std::string>{"a"}));
  // The token is known, but naming it twice is refused: a selection may not repeat an item.
  EXPECT_FALSE(state.context(std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(state.context(std::vector<std::string>(9, "a")));
  EXPECT_FALSE(state.voice(""));
  // Matching the token is enough for this view, though the voice is still inactive. The screen
  // view below asks for more.
  EXPECT_TRUE(state.voice("v"));
  EXPECT_FALSE(state.voice_review("v"));
  state.payload->voice->screen = true;
  EXPECT_FALSE(state.voice_screen("v"));  // not active
  state.payload->voice->active = true;
  // Needs the matching token, `screen` and `active` together; the check two lines up had the first
  // two and failed.
  EXPECT_TRUE(state.voice_screen("v"));
}

}  // namespace
