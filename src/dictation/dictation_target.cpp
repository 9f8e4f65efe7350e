/*
 * Remembers the text field in front when a hot-key take starts and later puts the transcript in
 * place of its selection, provided nothing has changed in between. capture() records the
 * application, window, field, value and selected range and registers for notifications; insert()
 * reads the same facts again and compares them before it writes. The notifications share one flag
 * with the target, and one of them is enough to rule the insertion out. Both paths ask
 * dictationSecure, which answers true when in doubt, and dictationReplacement, which counts in
 * UTF-16 units. close() ends the notifications but keeps the recorded facts.
 */
#include "src/dictation/dictation_target.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/facilities.hpp"
#include "src/config/identity.hpp"
#include "src/dictation/dictation_manager.hpp"
#include "support/utf8.hpp"

namespace dictation_engine {

namespace ax = platform::accessibility;

// The readers of the target's attributes, over one facility and clock: each
// read gets the target's time-out.
namespace target_reads {

// Holds references only, so it must not outlive the facility and the clock. Its readers turn a
// failed read and a value of the wrong type into the same "none" or false, so callers treat both
// as a field that does not qualify.
struct Reader {
  ax::Accessibility& facility;
  support::Clock& clock;

  ax::Deadline deadline() const {
    // Worked out anew for each read, in whole milliseconds: a time-out of 0.5 s would give 500 ms.
    // Several reads in a row can therefore take several time-outs in all.
    return clock.now() + std::chrono::milliseconds(static_cast<int>(kTargetTimeout * 1000));
  }

  // The value when the read succeeds, else none.
  std::optional<ax::Value> attribute(const ax::Element& of, std::string_view name) const {
    auto read = facility.attribute(of, name, deadline());
    if (!read) return std::nullopt;
    return std::move(*read);
  }

  // The value as an element when it is one, else none.
  static std::optional<ax::Element> element(std::optional<ax::Value> value) {
    if (!value) return std::nullopt;
    // An element can be present and still be null, so both are tested before it is moved out of
    // the local value.
    if (auto* found = std::get_if<ax::Element>(&*value); found && *found) return std::move(*found);
    return std::nullopt;
  }

  // The selected range when it reads as a range.
  std::optional<ax::TextRange> selection(const ax::Element& of) const {
    auto value = attribute(of, ax::kSelectedTextRange);
    if (!value) return std::nullopt;
    if (const auto* range = std::get_if<ax::TextRange>(&*value)) return *range;
    return std::nullopt;
  }

  bool settable(const ax::Element& of, std::string_view name) const {
    auto answer = facility.settable(of, name, deadline());
    // A failed query counts as not settable.
    return answer && *answer;
  }

  std::optional<std::string> text(const ax::Element& of, std::string_view name) const {
    auto value = attribute(of, name);
    if (!value) return std::nullopt;
    if (auto* string = std::get_if<std::string>(&*value)) return std::move(*string);
    return std::nullopt;
  }

  bool truth(const ax::Element& of, std::string_view name) const {
    auto value = attribute(of, name);
    if (!value) return false;
    const auto* flag = std::get_if<bool>(&*value);
    return flag != nullptr && *flag;
  }
};

// The role has to match one of these exactly; with any other, capture() gives no target.
constexpr std::array<std::string_view, 3> kFieldRoles{"AXTextField", "AXTextArea", "AXComboBox"};
constexpr std::string_view kSystemWideRole = "AXSystemWide";

constexpr std::string_view kFocusedChanged = "AXFocusedUIElementChanged";
constexpr std::string_view kWindowChanged = "AXFocusedWindowChanged";
constexpr std::string_view kValueChanged = "AXValueChanged";
constexpr std::string_view kSelectionChanged = "AXSelectedTextChanged";
constexpr std::string_view kDestroyed = "AXUIElementDestroyed";

// The application in front as a target needs it: its process and its
// identifier; none when there is none, or it is no regular application with an
// identity of its own, or it is this application.
struct FrontApplication {
  std::int32_t pid = 0;
  std::string bundle;
};

// Matches the application's identifier with or without ".desktop". The size test makes the two
// parts meet exactly; without it, a name with something between them, such as the identifier
// followed by "-other.desktop", would match too.
bool own_identifier(std::string_view bundle) {
  constexpr std::string_view entry = ".desktop";
  const std::string_view own = identity::app_identifier;
  return bundle == own ||
         (bundle.size() == own.size() + entry.size() && bundle.starts_with(own) && bundle.ends_with(entry));
}

std::optional<FrontApplication> front_application(platform::window_system::WindowSystem& system) {
  const auto front = system.foreground();
  if (!front) return std::nullopt;
  // The running list holds the processes with a managed window: the regular
  // applications.
  for (const auto& application : system.running()) {
    // A foreground process that is not in the running list falls through to none at the end.
    if (application.pid != *front) continue;
    if (!application.entry || application.entry->empty()) return std::nullopt;
    auto bundle = platform::window_system::entry_identifier(*application.entry);
    // The process number catches this process, and the identifier catches another process of the
    // same application.
    if (application.pid == static_cast<std::int32_t>(::getpid()) || own_identifier(bundle)) return std::nullopt;
    return FrontApplication{application.pid, std::move(bundle)};
  }
  return std::nullopt;
}

bool field_role(const std::optional<std::string>& role) {
  return role && std::find(kFieldRoles.begin(), kFieldRoles.end(), *role) != kFieldRoles.end();
}

// The UTF-16 code units of UTF-8 `text`; none when it is not UTF-8.
std::optional<std::u16string> utf16_of(std::string_view text) {
  std::u16string out;
  // Enough for any text: UTF-8 takes one to three bytes for a character of one unit and four for a
  // character of two.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const auto code = support::utf8::decode(text, at, length);
    if (!code) return std::nullopt;
    // Characters above 0xFFFF become a surrogate pair. For U+1F600 the rest is 0xF600: its upper
    // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (*code > 0xFFFF) {
      const char32_t rest = *code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (rest >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (rest & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*code));
    }
    at += length;
  }
  return out;
}

// UTF-16 `units` as UTF-8; none for a lone surrogate.
std::optional<std::string> utf8_of(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    char32_t code = units[at];
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (at + 1 >= units.size() || units[at + 1] < 0xDC00 || units[at + 1] > 0xDFFF) return std::nullopt;
      // The inverse of the pair above: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The increment inside consumes the low unit, so the loop does not meet it again as a lone
      // one.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++at] - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::nullopt;
    }
    // The value picks one to four bytes, with six bits in each byte after the first. U+00E9 takes
    // two: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace target_reads

// Has three outcomes: a target; an error, when the session, the permission, the front application
// or a secure field rules a take out; and a null pointer, when there is merely no field that can
// be filled. start() stops on the error and goes on with the null.
support::Result<std::shared_ptr<DictationTarget>> DictationTarget::capture() {
  using namespace target_reads;
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->accessibility || !facilities->window_system || !facilities->clock)
    return support::fail(std::string(kTargetUnavailable));
  auto& facility = *facilities->accessibility;
  if (!dictationUnlocked() || !facility.trusted()) return support::fail(std::string(kTargetUnavailable));
  auto front = front_application(*facilities->window_system);
  if (!front) return support::fail(std::string(kTargetUnavailable));

  const Reader read{facility, *facilities->clock};
  auto app = facility.application(front->pid);
  if (!app || !*app) return std::shared_ptr<DictationTarget>();
  (void)facility.set_messaging_timeout(*app, kTargetTimeout);

  auto field = Reader::element(read.attribute(*app, ax::kFocusedElement));
  if (!field) return std::shared_ptr<DictationTarget>();
  // Comes before the role and the value are looked at, so that a secure field ends the start with
  // its own message and its text is not read here.
  if (dictationSecure(facility, *facilities->clock, *field)) return support::fail(std::string(kTargetSecure));
  auto window = Reader::element(read.attribute(*app, ax::kFocusedWindow));
  if (!window) return std::shared_ptr<DictationTarget>();
  if (!field_role(read.text(*field, ax::kRole))) return std::shared_ptr<DictationTarget>();
  if (!read.truth(*field, ax::kEnabled)) return std::shared_ptr<DictationTarget>();
  // insert() sets both attributes, the value and then the caret, so a field that refuses either is
  // no target.
  if (!read.settable(*field, ax::kValue) || !read.settable(*field, ax::kSelectedTextRange))
    return std::shared_ptr<DictationTarget>();
  auto value = read.text(*field, ax::kValue);
  if (!value) return std::shared_ptr<DictationTarget>();
  const auto range = read.selection(*field);
  // A trial replacement with empty text: it shows that the value is within the limit and that the
  // range lies inside it without splitting a character.
  if (!range || !dictationReplacement(*value, *range, "")) return std::shared_ptr<DictationTarget>();

  std::shared_ptr<DictationTarget> target(new DictationTarget());
  target->pid_ = front->pid;
  target->bundle_ = std::move(front->bundle);
  target->facility_ = facilities->accessibility;
  target->clock_ = facilities->clock;
  target->app_ = std::move(*app);
  target->window_ = std::move(*window);
  target->field_ = std::move(*field);
  target->value_ = std::move(*value);
  target->range_ = *range;
  // A change between the reads above and the registrations raises no flag; insert() finds it by
  // comparing the values. A target that is only partly registered is closed and given up.
  if (!target->observe()) {
    target->close();
    return std::shared_ptr<DictationTarget>();
  }
  return target;
}

// Each handle is stored as soon as it exists, so that after a false return close() can end
// whatever was made. A handle of 0 counts as a failure.
bool DictationTarget::observe() {
  using namespace target_reads;
  auto& facility = *facility_;
  auto made = facility.observer(pid_);
  if (!made || *made == 0) return false;
  observer_ = *made;
  // Whatever the notification and whichever element: the field may have
  // changed. The flag outlives the target for a delivery already under way.
  const ax::Heard heard = [flag = invalid_](std::string_view) { flag->store(true); };
  // The handler is attached before any notification is added, so that the first one already has
  // somewhere to go.
  if (!facility.watch(*observer_, heard)) return false;
  const std::array<std::pair<ax::Element, std::string_view>, 5> wanted{{{app_, kFocusedChanged},
                                                                        {app_, kWindowChanged},
                                                                        {field_, kValueChanged},
                                                                        {field_, kSelectionChanged},
                                                                        {field_, kDestroyed}}};
  for (const auto& [element, name] : wanted) {
    if (!facility.add_notification(*observer_, element, name)) return false;
    notifications_.emplace_back(element, std::string(name));
  }
  // Activations are not tied to the observer and have a handle of their own. Each one reported
  // sets the same flag, whichever application it concerns.
  auto activation = facility.activations(heard);
  if (!activation || *activation == 0) return false;
  activation_ = *activation;
  return true;
}

DictationTarget::~DictationTarget() { close(); }

// Returns true once the value is set, and false with the field untouched when a check fails. The
// checks that need no attribute read come first.
bool DictationTarget::insert(std::string_view text) {
  using namespace target_reads;
  if (!facility_ || invalid() || !dictationUnlocked() || !facility_->trusted()) return false;
  const auto facilities = engine_facilities();
  if (!facilities || !facilities->window_system) return false;
  auto& facility = *facility_;
  const auto front = front_application(*facilities->window_system);
  // The process number alone is not enough, as the system can reuse it for another application.
  if (!front || front->pid != pid_ || front->bundle != bundle_) return false;

  const Reader read{facility, *clock_};
  const auto focused = Reader::element(read.attribute(app_, ax::kFocusedElement));
  if (!focused || *focused != field_) return false;
  const auto window = Reader::element(read.attribute(app_, ax::kFocusedWindow));
  if (!window || *window != window_) return false;
  if (dictationSecure(facility, *clock_, field_)) return false;
  if (!read.truth(field_, ax::kEnabled)) return false;
  if (!read.settable(field_, ax::kValue) || !read.settable(field_, ax::kSelectedTextRange)) return false;
  const auto value = read.text(field_, ax::kValue);
  // The write below replaces the whole value, so text that arrived since the capture would be lost
  // if the two differed.
  if (!value || *value != value_) return false;
  const auto range = read.selection(field_);
  if (!range || *range != range_) return false;
  const auto replaced = dictationReplacement(value_, range_, text);
  if (!replaced) return false;
  // The reads above take time, and a notification may have arrived meanwhile, so the flag is asked
  // again right before the write.
  if (invalid()) return false;
  if (!facility.set_value(field_, ax::kValue, replaced->first, read.deadline())) return false;
  // Where the caret lands is the application's affair once the text is in.
  (void)facility.set_range(field_, ax::kSelectedTextRange, ax::TextRange{replaced->second, 0}, read.deadline());
  return true;
}

// Can be called repeatedly, since each handle is reset once closed. `facility_`, the recorded
// facts and the flag stay as they are: complete() closes the take before it inserts, and insert()
// still needs them.
void DictationTarget::close() {
  if (!facility_) return;
  if (observer_) {
    // Ending the observer removes every registration made on it.
    facility_->close(*observer_);
    notifications_.clear();
    observer_.reset();
  }
  if (activation_) {
    facility_->close(*activation_);
    activation_.reset();
  }
}

// Missing facilities count as locked.
bool dictationUnlocked() {
  const auto facilities = engine_facilities();
  return facilities && facilities->window_system &&
         facilities->window_system->session() == platform::window_system::Session::active;
}

// Walks from the element up through its parents and returns false only if each one reads as
// ordinary and the walk ends at an application or the system-wide element. A field in a window in
// an application gives false after three rounds; a protected container anywhere on the way gives
// true.
bool dictationSecure(const ax::Element& element, const SecureReader& read) {
  ax::Element at = element;
  // Bounds the walk, so that parents that form a loop or a very deep tree end it with true.
  for (int seen = 0; seen < kSecureWalkLimit; ++seen) {
    const auto role_read = read(at, ax::kRole);
    const auto* role = role_read && *role_read ? std::get_if<std::string>(&**role_read) : nullptr;
    // Each element must have a readable role; a failed read, an empty value and another type all
    // count as secure.
    if (role == nullptr) return true;

    const auto subrole_read = read(at, ax::kSubrole);
    const std::string* subrole = nullptr;
    // A subrole is optional, so the error for an absent attribute is accepted. Any other error, or
    // a value that is not text, counts as secure.
    if (subrole_read) {
      subrole = *subrole_read ? std::get_if<std::string>(&**subrole_read) : nullptr;
      if (subrole == nullptr) return true;
    } else if (!ax::absent(subrole_read.error())) {
      return true;
    }

    const auto protected_read = read(at, ax::kProtectedContent);
    const bool* protection = nullptr;
    // Follows the same rule as the subrole: absent is fine, unreadable or not a bool is secure.
    if (protected_read) {
      protection = *protected_read ? std::get_if<bool>(&**protected_read) : nullptr;
      if (protection == nullptr) return true;
    } else if (!ax::absent(protected_read.error())) {
      return true;
    }

    if (*role == ax::kSecureTextField || (subrole != nullptr && *subrole == ax::kSecureTextField)) return true;
    if (protection != nullptr && *protection) return true;

    const auto parent_read = read(at, ax::kParent);
    // No parent means the top is reached. Only the two roles named here are a proper top; an
    // element that ends elsewhere, such as one detached from its window, counts as secure.
    if (!parent_read && ax::absent(parent_read.error()))
      return !(*role == ax::kApplicationRole || *role == target_reads::kSystemWideRole);
    const auto* parent = parent_read && *parent_read ? std::get_if<ax::Element>(&**parent_read) : nullptr;
    if (parent == nullptr || !*parent) return true;
    // The read keeps the parent; the walk holds it from here.
    at = *parent;
  }
  return true;
}

// Reads through the facility and not through Reader::attribute, which drops the error: the walk
// needs it to tell an absent attribute from a failed read.
bool dictationSecure(ax::Accessibility& facility, support::Clock& clock, const ax::Element& element) {
  const target_reads::Reader reader{facility, clock};
  return dictationSecure(element, [&](const ax::Element& of, std::string_view name) -> SecureRead {
    auto answer = facility.attribute(of, name, reader.deadline());
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::optional<ax::Value>(std::move(*answer));
  });
}

// Whether `at` lies between whole characters, not inside a surrogate pair. In the units 'a',
// 0xD83D, 0xDE00 the positions 0, 1 and 3 qualify and 2 does not.
bool boundary(std::u16string_view units, std::size_t at) {
  if (at == 0 || at >= units.size()) return true;
  const bool high_before = units[at - 1] >= 0xD800 && units[at - 1] <= 0xDBFF;
  const bool low_at = units[at] >= 0xDC00 && units[at] <= 0xDFFF;
  return !high_before || !low_at;
}

// Gives the new value and the caret position after the added text. "a", U+1F600, "b" is four
// units; replacing the range at 1 of length 2 with "xy" gives "axyb" and the caret 3. The two
// limits are in UTF-8 bytes, the range in UTF-16 units.
std::optional<std::pair<std::string, std::int64_t>> dictationReplacement(std::string_view value, ax::TextRange range,
                                                                         std::string_view text) {
  if (value.size() > kTargetTextLimit || text.size() > kTargetInsertLimit) return std::nullopt;
  if (range.location < 0 || range.length < 0) return std::nullopt;
  auto units = target_reads::utf16_of(value);
  const auto added = target_reads::utf16_of(text);
  if (!units || !added) return std::nullopt;
  const auto size = static_cast<std::int64_t>(units->size());
  // The subtraction avoids the overflow that location + length could cause with a huge length, and
  // the first test keeps it from going negative. With size 5 and location 3, a length of 2 passes
  // and 3 does not.
  if (range.location > size || range.length > size - range.location) return std::nullopt;
  const auto start = static_cast<std::size_t>(range.location);
  const auto end = static_cast<std::size_t>(range.location + range.length);
  if (!boundary(*units, start) || !boundary(*units, end)) return std::nullopt;
  units->replace(start, end - start, *added);
  auto out = target_reads::utf8_of(*units);
  if (!out) return std::nullopt;
  // Counted in units, since the caller passes it on as a text range: adding "é" moves the caret by
  // 1, though it is two bytes in UTF-8.
  return std::pair{std::move(*out), range.location + static_cast<std::int64_t>(added->size())};
}

}  // namespace dictation_engine
