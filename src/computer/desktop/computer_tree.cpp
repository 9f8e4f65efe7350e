/*
 * Walks the accessibility elements of one process depth first and collects a record, a handle and
 * the readable text of each element it accepts. Tree holds the shared state of a walk: the
 * deadline, the visited set, the collected lists and a truncated flag that tells the caller
 * something was cut. For each element safe_role must succeed before title, value or description is
 * read, so protected content never reaches the output. The free functions turn raw attribute
 * values into checked text, bounds and elements.
 */
#include "src/computer/desktop/computer_tree.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "support/utf8.hpp"

namespace computer::desktop {

namespace {

constexpr std::string_view kTreeLineFeed = "\n";

// Reads that the walk makes without a deadline of its own: the application
// element's messaging time-out bounds them.
constexpr ax::Deadline kTreeUnbounded = ax::Deadline::max();

}  // namespace

// A missing element and an empty handle are the same failure to the caller.
support::Result<ax::Element> present(std::optional<ax::Element> found) {
  if (!found || !*found) return support::fail(std::string(kNoResult));
  return std::move(*found);
}

std::optional<ax::Element> element_of(const ax::Value& value) {
  if (const auto* element = std::get_if<ax::Element>(&value); element && *element) return *element;
  return std::nullopt;
}

std::optional<ComputerBounds> element_bounds(double x, double y, double width, double height) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  // An element with no area has no bounds, so zero and negative sizes are dropped here.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  return ComputerBounds{x, y, width, height};
}

// Counts units without converting: a character above U+FFFF needs a surrogate pair, so "a😀" is 3.
// Invalid UTF-8 or a value that is not a string has no length.
std::optional<std::size_t> utf16_length(const ax::Value& value) {
  const auto* string = std::get_if<std::string>(&value);
  if (!string) return std::nullopt;
  std::size_t units = 0;
  for (std::size_t at = 0; at < string->size();) {
    std::size_t length = 0;
    auto code = support::utf8::decode(*string, at, length);
    if (!code) return std::nullopt;
    units += *code > 0xFFFF ? 2 : 1;
    at += length;
  }
  return units;
}

// The limit applies to the whole string, before the cut at the first NUL. Empty text, or text that
// begins with NUL, counts as no text.
std::optional<std::string> text(const ax::Value& value, std::size_t max) {
  auto units = utf16_length(value);
  if (!units || *units > max) return std::nullopt;
  const auto& string = std::get<std::string>(value);
  std::string out = string.substr(0, string.find('\0'));
  if (out.empty()) return std::nullopt;
  return out;
}

namespace guard::role {
// An absent role passes through as success, which leaves it to the caller to decide whether one is
// required.
support::Result<std::optional<std::string>> text(std::optional<std::string> role) {
  if (!role) return std::nullopt;
  if (role->empty() || role->size() > kRoleBytes) return support::fail(std::string(kInvalidRole));
  return role;
}
}  // namespace guard::role

namespace accessibility {

std::vector<std::string> actions(ax::Accessibility& facility, const ax::Element& element) {
  auto names = facility.actions(element, kTreeUnbounded);
  std::vector<std::string> out;
  if (!names) return out;
  // The cap counts names looked at, not names kept, so a rejected name still uses up a place.
  for (std::size_t at = 0; at < names->size() && at < kActionNames; ++at)
    if (auto name = desktop::text(ax::Value{(*names)[at]}, kActionUnits)) out.push_back(std::move(*name));
  return out;
}

// A failed query reads as not editable.
bool editable(ax::Accessibility& facility, const ax::Element& element) {
  auto settable = facility.settable(element, ax::kValue, kTreeUnbounded);
  return settable && *settable;
}

}  // namespace accessibility

// The deadline is computed from the clock parameter, so its member must be initialized before
// clock_ takes that pointer by move; the declaration order of the members decides this.
Tree::Tree(std::shared_ptr<ax::Accessibility> facility, std::shared_ptr<support::Clock> clock, std::int32_t pid_,
           std::uint64_t budget_ms)
    : deadline(clock->now() + std::chrono::milliseconds(budget_ms)),
      pid(pid_),
      facility_(std::move(facility)),
      clock_(std::move(clock)) {}

// Moves only the deadline: a truncated mark already set stays, as do the collected elements.
void Tree::renew(std::uint64_t budget_ms) { deadline = clock_->now() + std::chrono::milliseconds(budget_ms); }

// More than a test: finding the deadline reached, even exactly, marks the tree truncated.
bool Tree::passed() {
  if (clock_->now() < deadline) return false;
  truncated = true;
  return true;
}

// The lenient read: late, failed and empty all come back as nothing. Where the difference matters,
// use optional.
std::optional<ax::Value> Tree::attribute(const ax::Element& element, std::string_view name) {
  if (passed()) return std::nullopt;
  auto read = facility_->attribute(element, name, deadline);
  if (!read || std::holds_alternative<std::monostate>(*read)) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> Tree::value(const ax::Element& element, std::string_view name) {
  auto held = attribute(element, name);
  if (!held) return std::nullopt;
  auto out = desktop::text(*held, kTextUnits);
  if (!out) {
    // A text too long to take whole is left out, and the read counts as cut.
    auto units = utf16_length(*held);
    // The length is measured again because text gives nothing for several reasons, and only excess
    // length means that content was cut.
    if (units && *units > kTextUnits) truncated = true;
  }
  return out;
}

// The strict read: success without a value means the element lacks the attribute, while a late,
// failed or empty read is an error. safe_role depends on this to avoid taking an unreadable
// attribute for an absent one.
support::Result<std::optional<ax::Value>> Tree::optional(const ax::Element& element, std::string_view name) {
  if (passed()) return support::fail(std::string(kCheckTimedOut));
  auto read = facility_->attribute(element, name, deadline);
  if (!read) {
    if (ax::absent(read.error())) return std::nullopt;
    truncated = true;
    return support::fail(std::string(kUnverified));
  }
  if (std::holds_alternative<std::monostate>(*read)) {
    truncated = true;
    return support::fail(std::string(kNoAttributeValue));
  }
  return std::optional<ax::Value>(std::move(*read));
}

// Refuses whenever it cannot tell: the role must be present, while subrole and the protection flag
// may be absent but not unreadable or malformed. Any one of the three signs is enough to make the
// element secure.
support::Result<std::string> Tree::safe_role(const ax::Element& element) {
  // Role and subrole alike: a text within kRoleUnits units and kRoleBytes bytes.
  auto read_role = [&](std::string_view name) -> support::Result<std::optional<std::string>> {
    auto held = TRY(optional(element, name));
    if (!held) return std::nullopt;
    auto role = desktop::text(*held, kRoleUnits);
    if (!role) return support::fail(std::string(kInvalidRole));
    return guard::role::text(std::move(role));
  };
  auto role = TRY(read_role(ax::kRole));
  if (!role) return support::fail(std::string(kNoRole));
  auto subrole = TRY(read_role(ax::kSubrole));
  auto protection = TRY(optional(element, ax::kProtectedContent));
  bool secured = false;
  if (protection) {
    const auto* flag = std::get_if<bool>(&*protection);
    if (!flag) return support::fail(std::string(kInvalidProtection));
    secured = *flag;
  }
  if (*role == ax::kSecureTextField || subrole == ax::kSecureTextField || secured)
    return support::fail(std::string(kSecure));
  return *role;
}

std::optional<ComputerBounds> Tree::bounds(const ax::Element& element) {
  auto position = attribute(element, ax::kPosition);
  if (!position) return std::nullopt;
  auto size = attribute(element, ax::kSize);
  if (!size) return std::nullopt;
  const auto* point = std::get_if<ax::Point>(&*position);
  const auto* extent = std::get_if<ax::Size>(&*size);
  if (!point || !extent) return std::nullopt;
  return element_bounds(point->x, point->y, extent->width, extent->height);
}

// The visited set is not cleared here, so walking the same root again on this Tree adds nothing.
void Tree::walk_all(const ax::Element& root) {
  facility_->together([&] { walk(root, 0); }, deadline);
}

void Tree::walk(const ax::Element& element, std::uint32_t depth) {
  // The root has depth 0, so elements at depth kWalkDepth itself are still taken.
  if (depth > kWalkDepth || elements.size() >= kWalkElements || text.size() >= kWalkTextBytes) {
    truncated = true;
    return;
  }
  if (passed()) return;
  if (!element || !facility_->is_element(element)) return;
  // Marked before the owner and role checks, so a refused element is not examined twice, and a
  // cycle in the tree ends here.
  if (!visited.insert(element.handle()).second) return;
  auto owner = facility_->pid(element);
  // An element of another process is skipped together with everything below it.
  if (!owner || *owner != pid) return;

  // A secure element, or one without a valid role, leaves no trace; only a
  // failed or late read has marked the tree.
  auto role = safe_role(element);
  // Returning here also leaves the children unread, so nothing inside a secure field is collected
  // through it.
  if (!role) return;

  auto title = value(element, ax::kTitle);
  auto content = value(element, ax::kValue);
  auto description = value(element, ax::kDescription);
  auto box = bounds(element);

  for (const auto* piece : {&title, &content, &description}) {
    if (!*piece) continue;
    // The piece that does not fit and those after it stay out of the joined text, but the record
    // below still carries them.
    if (text.size() + (*piece)->size() > kWalkPieceRoom) {
      truncated = true;
      break;
    }
    if (!text.empty()) text += kTreeLineFeed;
    text += **piece;
  }

  handles.push_back(element);
  ComputerElement record;
  record.actions = accessibility::actions(*facility_, element);
  record.editable = accessibility::editable(*facility_, element);
  // The id is the record's index, taken before the push; handles grows in step, so the same id
  // finds the element's handle.
  record.id = static_cast<std::uint32_t>(elements.size());
  record.role = std::move(*role);
  record.title = std::move(title);
  record.value = std::move(content);
  record.description = std::move(description);
  record.bounds = box;
  elements.push_back(std::move(record));

  // Time running out here keeps the record just added and skips its children.
  if (passed()) return;
  auto children = facility_->values(element, ax::kChildren, 0, kWalkChildren, deadline);
  if (!children) return;
  // Each child handed out is one reference, given back once it is walked.
  const auto& list = *children;
  // A full list may have been cut by the request's limit, so even exactly kWalkChildren children
  // count as truncated.
  if (list.size() >= kWalkChildren) truncated = true;
  // Children are walked right after their parent, so ids follow depth-first order: a parent's id
  // is lower than those of its descendants.
  for (std::size_t at = 0; at < list.size() && at < kWalkChildren; ++at) walk(list[at], depth + 1);
}

}  // namespace computer::desktop
