// One bounded read of another application's accessibility tree: the focused
// window's elements in pre-order as flat records and one plain text, within
// fixed bounds of depth, element count, text size, children per element and
// time, and never reading below password text or protected content.
//
// Also the pieces that inspections, re-finding, observers and the action
// marker reuse: the deadline-bounded readers, the safe role check, the text
// conversion within a UTF-16 limit, an element's bounds, its actions and
// editability, and the element a read holds or a look-up found.
//
// A Tree keeps no state between reads: its caller makes one, uses it on one
// thread and drops it, which gives back every reference it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility/accessibility.hpp"
#include "src/computer/computer.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace computer::desktop {

namespace ax = platform::accessibility;

// Bounds of a walk.
inline constexpr std::uint32_t kWalkDepth = 12;             // the start element has depth 0
inline constexpr std::size_t kWalkElements = 256;
inline constexpr std::size_t kWalkTextBytes = 32000;
inline constexpr std::size_t kWalkPieceRoom = 31999;        // text plus one piece, the line feed not counted
inline constexpr std::size_t kWalkChildren = 64;
inline constexpr std::size_t kTextUnits = 2048;             // title, value, description
inline constexpr std::size_t kRoleUnits = 256;
inline constexpr std::size_t kRoleBytes = 256;
inline constexpr std::size_t kActionNames = 32;
inline constexpr std::size_t kActionUnits = 128;

// Budgets of the callers, in milliseconds.
inline constexpr std::uint64_t kInspectionBudget = 1600;
inline constexpr std::uint64_t kRecheckBudget = 500;
inline constexpr std::uint64_t kRefindBudget = 600;
inline constexpr std::uint64_t kObserverBudget = 400;
inline constexpr std::uint64_t kMarkerBudget = 250;

inline constexpr std::string_view kNoResult = "macOS returned no result";
inline constexpr std::string_view kCheckTimedOut = "The accessibility check timed out";
inline constexpr std::string_view kNoAttributeValue = "The accessibility attribute returned no value";
inline constexpr std::string_view kUnverified = "The accessibility attribute could not be verified";
inline constexpr std::string_view kInvalidRole = "The accessibility role is invalid";
inline constexpr std::string_view kNoRole = "The accessibility role is unavailable";
inline constexpr std::string_view kInvalidProtection = "The accessibility protection state is invalid";
inline constexpr std::string_view kSecure = "Secure accessibility content is not available";

// The element `found` holds; none (or an empty element) fails with kNoResult.
support::Result<ax::Element> present(std::optional<ax::Element> found);

// The element a read value is, if it is one (and not empty).
std::optional<ax::Element> element_of(const ax::Value& value);

// The bounds when all four numbers are finite and the size is not empty.
std::optional<ComputerBounds> element_bounds(double x, double y, double width, double height);

// A text value as text of at most `max` UTF-16 units, cut at an embedded
// U+0000; absent for another type, a longer, broken or empty text.
std::optional<std::string> text(const ax::Value& value, std::size_t max);

// The length of a text value in UTF-16 units; absent for anything else.
std::optional<std::size_t> utf16_length(const ax::Value& value);

namespace guard::role {
// A role of 1 to kRoleBytes bytes, absent kept absent, else kInvalidRole.
support::Result<std::optional<std::string>> text(std::optional<std::string> role);
}  // namespace guard::role

namespace accessibility {
// The element's first kActionNames action names that are text of at most
// kActionUnits units, in order; a failed read gives none.
std::vector<std::string> actions(ax::Accessibility& facility, const ax::Element& element);
// Whether the element's "AXValue" can be set.
bool editable(ax::Accessibility& facility, const ax::Element& element);
}  // namespace accessibility

class Tree {
 public:
  Tree(std::shared_ptr<ax::Accessibility> facility, std::shared_ptr<support::Clock> clock, std::int32_t pid,
       std::uint64_t budget_ms);

  // Records `element` and its descendants within the bounds; never fails:
  // what cannot be read is skipped, what is cut sets truncated.
  void walk(const ax::Element& element, std::uint32_t depth);
  // The walk from `root`, asked of the facility as one question.
  void walk_all(const ax::Element& root);

  // One bounded text read of at most kTextUnits units.
  std::optional<std::string> value(const ax::Element& element, std::string_view name);
  // One bounded read of any value.
  std::optional<ax::Value> attribute(const ax::Element& element, std::string_view name);
  // One bounded read that tells a missing attribute (absent) from a failure.
  support::Result<std::optional<ax::Value>> optional(const ax::Element& element, std::string_view name);
  // The role of an element that is not secure, else why not.
  support::Result<std::string> safe_role(const ax::Element& element);
  // "AXPosition" and "AXSize" as bounds.
  std::optional<ComputerBounds> bounds(const ax::Element& element);

  // Moves the deadline to now + `budget_ms`.
  void renew(std::uint64_t budget_ms);
  // Whether the deadline has passed; sets truncated when it has.
  bool passed();

  ax::Accessibility& facility() { return *facility_; }
  const std::shared_ptr<ax::Accessibility>& shared_facility() const { return facility_; }

  std::vector<ax::Element> handles;       // the recorded elements, in walk order
  std::vector<ComputerElement> elements;  // the records, the same order
  std::string text;                       // the readable texts, joined by line feeds
  ax::Deadline deadline;
  std::set<std::uint64_t> visited;        // the handle of every element met, recorded or not
  std::int32_t pid = 0;                   // the only process whose elements count
  bool truncated = false;                 // a bound or the deadline cut the read short

 private:
  std::shared_ptr<ax::Accessibility> facility_;
  std::shared_ptr<support::Clock> clock_;
};

}  // namespace computer::desktop
