/*
 * Turns a JSON text into a FakeWorld, and a FakeWorld into a set of working facilities.
 * load_fake_world reads the file and hands its text to parse_fake_world, which checks members
 * through the world_ helpers; the first failure ends the parse and is returned. fake_facilities
 * then builds the fakes from the parsed values. One manual clock is shared by the accessibility
 * tree, the input poster and the wait function, so time moved by one is seen by the others.
 */
#include "helper/desktop/fake_world.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "helper/input/input_recording.hpp"
#include "platform/accessibility/accessibility_fake.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"

namespace computer_use_helper::fake_world {

using Json = nlohmann::json;

namespace accessibility = platform::accessibility;
using support::fail;
using support::Result;
using support::Status;

namespace {

constexpr std::size_t kFakeWorldDepth = 16;
// The failure text in parse_fake_world spells this number out, so the two change together.
constexpr std::size_t kFakeFocusLimit = 1024;

// Called on an object before its members are looked up. A misspelt optional member, say "enabeld",
// fails here; otherwise it would count as absent and its default would apply unnoticed.
Status world_members(const Json& object, std::string_view what, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return fail(std::string(what) + " must be an object");
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const auto name : known) found = found || name == key;
    if (!found) return fail(std::string(what) + " has the unknown member \"" + key + "\"");
  }
  return support::ok();
}

// The fallback stands in for an absent member only: a null, a 0 or a "true" in quotes is a
// failure.
Result<bool> world_flag(const Json& object, const char* key, bool fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_boolean()) return fail(std::string("\"") + key + "\" must be true or false");
  return found->get<bool>();
}

// An absent member gives an empty optional, while "" comes back as a present, empty text, so a
// caller that needs content checks for both, as world_focus does for "role".
Result<std::optional<std::string>> world_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::optional<std::string>{};
  if (!found->is_string()) return fail(std::string("\"") + key + "\" must be a text");
  return std::optional<std::string>{found->get<std::string>()};
}

// There is no fallback: an absent member fails with the same message as a wrong one. For an
// optional number the caller tests for its presence first, as parse_fake_world does for
// "stepSeconds".
Result<double> world_number(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number() || !std::isfinite(found->get<double>()))
    return fail(std::string("\"") + key + "\" must be a finite number");
  return found->get<double>();
}

Result<FakeFocus> world_focus(const Json& row) {
  TRY_STATUS(world_members(row, "a focus entry", {"pid", "window", "field"}));
  FakeFocus focus;
  const auto pid = row.find("pid");
  // The range is checked in 64 bits, before the cast below narrows it. A fraction form such as
  // 812.0 is refused because it is not stored as an integer, and an unsigned value too large for
  // 64 signed bits turns negative and fails the lower bound.
  if (pid == row.end() || !pid->is_number_integer() || pid->get<std::int64_t>() < 1 ||
      pid->get<std::int64_t>() > 2'147'483'647)
    return fail("a focus entry needs a \"pid\" from 1 to 2147483647");
  focus.pid = static_cast<std::int32_t>(pid->get<std::int64_t>());
  const auto window = row.find("window");
  if (window == row.end()) return fail("a focus entry needs its \"window\" frame");
  TRY_STATUS(world_members(*window, "a focus window", {"x", "y", "width", "height"}));
  focus.window = {TRY(world_number(*window, "x")), TRY(world_number(*window, "y")), TRY(world_number(*window, "width")),
                  TRY(world_number(*window, "height"))};
  if (const auto field = row.find("field"); field != row.end()) {
    TRY_STATUS(world_members(*field, "a focus field",
                             {"role", "subrole", "enabled", "focused", "settable", "protected"}));
    FakeFocusField made;
    const auto role = TRY(world_text(*field, "role"));
    if (!role || role->empty()) return fail("a focus field needs a \"role\"");
    made.role = *role;
    made.subrole = TRY(world_text(*field, "subrole"));
    made.enabled = TRY(world_flag(*field, "enabled", true));
    made.focused = TRY(world_flag(*field, "focused", true));
    made.settable = TRY(world_flag(*field, "settable", true));
    // Left empty when absent, which differs from false: world_build_focus then sets no such
    // attribute at all. The fallback passed here is therefore never used.
    if (field->contains("protected")) made.protected_content = TRY(world_flag(*field, "protected", false));
    focus.field = std::move(made);
  }
  return focus;
}

// The focused window (and field) of each process under its application element.
void world_build_focus(accessibility::FakeAccessibility& tree, const FakeFocus& focus) {
  // The elements form a chain of application, window and field. The application's focus attributes
  // point down to the window and to whichever element has the focus.
  const auto application = tree.app(focus.pid);
  const auto window = tree.add(focus.pid, accessibility::kWindowRole);
  tree.adopt(application, window);
  tree.set(window, accessibility::kPosition, accessibility::Point{focus.window.x, focus.window.y});
  tree.set(window, accessibility::kSize, accessibility::Size{focus.window.width, focus.window.height});
  tree.set(application, accessibility::kFocusedWindow, window);
  if (!focus.field) {
    tree.set(application, accessibility::kFocusedElement, window);
    return;
  }
  const auto field = tree.add(focus.pid, focus.field->role);
  tree.adopt(window, field);
  // The field names its window as an attribute too, besides being its child.
  tree.set(field, accessibility::kWindow, window);
  if (focus.field->subrole) tree.set(field, accessibility::kSubrole, *focus.field->subrole);
  if (focus.field->protected_content) tree.set(field, accessibility::kProtectedContent, *focus.field->protected_content);
  tree.set(field, "AXEnabled", focus.field->enabled);
  tree.set(field, "AXFocused", focus.field->focused);
  // Whether the value can be set is recorded apart from the attributes, and no value is given to
  // the field here.
  tree.set_settable(field, accessibility::kValue, focus.field->settable);
  tree.set(application, accessibility::kFocusedElement, field);
}

}  // namespace

Result<FakeWorld> parse_fake_world(std::string_view text) {
  const auto root = TRY(support::json::parse_strict(text, {.max_bytes = support::helper_info::kFakeWorldLimit,
                                                           .max_depth = kFakeWorldDepth}));
  TRY_STATUS(world_members(root, "the fake world", {"windowSystem", "focus", "record", "stepSeconds", "postAllowed", "capture"}));
  FakeWorld world;
  // parse_world takes text, so this part is written back to JSON and parsed again under that
  // function's own rules.
  if (const auto system = root.find("windowSystem"); system != root.end())
    world.window_system = TRY(platform::window_system::parse_world(system->dump()));
  if (const auto focus = root.find("focus"); focus != root.end()) {
    if (!focus->is_array() || focus->size() > kFakeFocusLimit)
      return fail("\"focus\" must be a list of at most 1024 entries");
    for (const auto& row : *focus) world.focus.push_back(TRY(world_focus(row)));
  }
  // An absent "record" leaves the path unset; an empty one is present, is not absolute and so
  // fails.
  if (const auto record = TRY(world_text(root, "record"))) {
    const std::filesystem::path path(*record);
    if (!path.is_absolute()) return fail("\"record\" must be an absolute path");
    world.record = path;
  }
  if (root.contains("stepSeconds")) {
    world.step_seconds = TRY(world_number(root, "stepSeconds"));
    if (world.step_seconds < 0 || world.step_seconds > 3600) return fail("\"stepSeconds\" must be from 0 to 3600");
  }
  world.post_allowed = TRY(world_flag(root, "postAllowed", true));
  if (const auto capture = root.find("capture"); capture != root.end())
    world.capture = TRY(capture_fake::parse_fake_capture(*capture));
  return world;
}

Result<FakeWorld> load_fake_world(const std::filesystem::path& app_folder) {
  const auto file = app_folder / std::string(support::helper_info::kFakeWorldFile);
  // A symbolic link in the file's place is not followed: the open fails with an error other than
  // ENOENT, so it is reported and not taken as an empty world.
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // ENOENT also covers a missing folder. A file that exists but is empty still goes to the
    // parser.
    if (errno == ENOENT) return FakeWorld{};
    return fail("the fake world cannot be opened");
  }
  const auto text = TRY(support::read_all(fd.get(), support::helper_info::kFakeWorldLimit));
  if (!text) return fail("the fake world is too large");
  return parse_fake_world(*text);
}

Result<facilities::HelperFacilities> fake_facilities(const support::helper_info::FakePermissions& permissions,
                                                     const FakeWorld& world) {
  facilities::HelperFacilities out;
  // Kept under its concrete type because the wait function needs advance.
  auto clock = std::make_shared<support::ManualClock>();
  out.clock = clock;
  out.permissions = permissions::make_fake_permissions(permissions);
  out.window_system = std::make_shared<platform::window_system::FakeWindowSystem>(world.window_system);
  auto tree = std::make_shared<accessibility::FakeAccessibility>(clock);
  for (const auto& focus : world.focus) world_build_focus(*tree, focus);
  out.accessibility = tree;
  // The step becomes whole nanoseconds: 0.25 s is 250,000,000 ns. The parser's limit of 3600 s
  // keeps the conversion far from overflow.
  out.input = TRY(input_recording::RecordingInput::make({.allowed = world.post_allowed,
                                                         .record = world.record,
                                                         .clock = clock,
                                                         .step = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                             std::chrono::duration<double>(world.step_seconds))}));
  out.panels = std::make_shared<panels::HeadlessPanels>();
  out.capture = std::make_shared<capture_fake::FakeCaptureSource>(world.capture);
  // The lambda holds its own share of the clock, so it stays valid after this function returns.
  out.wait = [clock](double seconds) {
    // Written as a negation so that NaN returns here as well as zero and negative lengths.
    if (!(seconds > 0)) return;
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    // The clock moves by the full length before the shorter real sleep: a wait of 2 s puts it 2 s
    // ahead at once, then sleeps 100 ms. Another thread acting during the sleep already sees the
    // later time.
    clock->advance(length);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(length, kFakeWaitSleepLimit));
  };
  return out;
}

}  // namespace computer_use_helper::fake_world
