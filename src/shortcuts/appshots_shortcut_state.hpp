// The Appshots shortcut's records, its token state and the both-Command latch.
//
// The choices are "none", "commandShift2" and "bothCommand"; tokens follow the
// same rules as the voice shortcut's (`shortcut_state`) and carry the bundle
// identifier of the application in front when they were issued, so a take
// for another application is refused. The latch fires once when both Command
// keys are down together, from the local or the global key watcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "src/shortcuts/shortcut_state.hpp"
#include "support/json.hpp"

namespace appshots_shortcut::state {

// The key that asks the main page for an Appshot of the application in front.
enum class AppshotsShortcutChoice { none, commandShift2, bothCommand };
BOOST_DESCRIBE_ENUM(AppshotsShortcutChoice, none, commandShift2, bothCommand)

// The detail of "orvella:appshot-requested", handed back by the page: the token
// is good only for the application it was issued for.
struct AppshotsShortcutRequest {
  std::string bundle_id;
  std::uint32_t generation = 0;
  std::string token;
  static constexpr bool kIssueClearsError = true;
  bool operator==(const AppshotsShortcutRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(AppshotsShortcutRequest, (), (bundle_id, generation, token))

struct AppshotsShortcutStatus {
  AppshotsShortcutChoice choice = AppshotsShortcutChoice::none;
  bool registered = false;
  std::uint32_t generation = 0;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(AppshotsShortcutStatus, (), (choice, registered, generation, error))

using ShortcutState = shortcuts::ShortcutState<AppshotsShortcutChoice, AppshotsShortcutRequest>;

// Reads a request strictly: every key, each of its kind, nothing else (the
// rules after the namespace), refused in these words.
std::string request_words(const support::json::Refusal& refusal);

// The both-Command key: fires once when both Command keys are down together
// without Shift, Control, Option or Function, whichever went down first, and
// again only after both have been up. A press that involves another modifier
// fires nothing until both are released; a press seen in one of the
// application's own windows never fires.
struct BothCommand {
  static constexpr std::uint64_t kOtherModifiers = 0x8E0000;  // Shift, Control, Option, Function

  bool latched = false;

  // A change seen in another application's window; true when the shortcut fires.
  bool global(bool left, bool right, std::uint64_t flags) {
    const bool other = (flags & kOtherModifiers) != 0;
    if (left) {
      if (other) {
        latched = true;
      } else if (right && !latched) {
        latched = true;
        return true;
      }
      return false;
    }
    if (other || !right) latched = right;
    return false;
  }

  // A change seen in one of the application's own windows.
  void local(bool left, bool right) { latched = left || right; }
};

}  // namespace appshots_shortcut::state

template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<appshots_shortcut::state::AppshotsShortcutRequest> = {
        .name = "AppshotsShortcutRequest",
        .refuse_unknown = true,
        .walk = support::json::Walk::input,
        .wording = appshots_shortcut::state::request_words};
