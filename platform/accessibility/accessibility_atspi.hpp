// The Linux accessibility facility on libatspi (AT-SPI over the desktop's
// accessibility bus).
//
// libatspi is not thread-safe, and its one connection to the accessibility
// bus is the process's: one thread owns it, the one that dispatches that
// connection, and every question a caller asks is handed to it with the
// caller's deadline and answered there (a caller on that thread is answered
// in place). In a process without GTK that is a thread of the facility's own,
// which runs libatspi on a GLib main context of its own. In a process with
// GTK, whose accessibility bridge puts the same connection on the default
// main context, it is the main thread, whose main loop runs that context:
// the facility is made there for the main loop (AtspiHome::main_loop), and
// libatspi, its events and the facility's listeners stay on that thread.
// On the main loop a worker's questions come to the main thread one per turn
// of its loop: a batch of reads (`together`) asked by a worker is asked read
// by read, so the loop's other work runs between two reads, each bounded by
// the messaging time-out.
// The messaging time-out of an application element is the D-Bus call time-out
// of every question to that application (never longer than what is left of
// the deadline). An application that leaves a question unanswered for its
// whole messaging time-out is held as stalled for 5 s on the facility's clock:
// until then every question to it answers kCannotComplete at once, without
// asking it, and application() names it only by the process it was known by.
//
// AT-SPI is read in the vocabulary of the interface: roles, action names and
// notification names are translated each way by the tables of
// accessibility_vocabulary.hpp; a name, description and text (or value) read
// as "AXTitle", "AXDescription" and "AXValue"; screen extents as "AXPosition"
// and "AXSize"; an application's focused window is its frame in the active
// state. Password text is never read: of it only the role, subrole, protection
// and parent answer, and it has no children. "AXEnabled" is the enabled
// state; "AXSelectedTextRange" the first selection (else the caret), with
// AT-SPI's character offsets turned into UTF-16 code units each way. AT-SPI has no protected content,
// so "AXProtectedContent" reads as unsupported (absent).
//
// libatspi keeps process-wide state: a process has one such facility at most
// (linux_accessibility() hands out the same one).
#pragma once

#include <memory>
#include <string>

#include "platform/accessibility/accessibility.hpp"
#include "support/clock.hpp"

namespace platform::accessibility {

// Which thread owns libatspi.
enum class AtspiHome {
  // A thread of the facility's own, started by the first question.
  own_thread,
  // The thread that makes the facility, whose main loop runs the default GLib
  // main context (GTK's, with its accessibility bridge).
  main_loop,
};

class AtspiAccessibility final : public Accessibility {
 public:
  // Reaches the accessibility bus through the session bus named by
  // DBUS_SESSION_BUS_ADDRESS at its first use (a process without one has no
  // accessibility); `clock` times the deadlines callers hand in.
  explicit AtspiAccessibility(std::shared_ptr<support::Clock> clock, AtspiHome home = AtspiHome::own_thread);
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  support::Status available() override;
  bool trusted() override;
  std::optional<Element> application(std::int32_t pid) override;
  support::Status set_messaging_timeout(const Element& element, double seconds) override;
  bool is_element(const Element& element) override;
  Answer<std::int32_t> pid(const Element& element) override;
  Answer<Value> attribute(const Element& element, std::string_view name, Deadline deadline) override;
  Answer<std::vector<Element>> values(const Element& element, std::string_view name, std::size_t from,
                                      std::size_t count, Deadline deadline) override;
  Answer<bool> settable(const Element& element, std::string_view name, Deadline deadline) override;
  void together(const std::function<void()>& reads, Deadline deadline) override;
  Answer<std::vector<std::string>> actions(const Element& element, Deadline deadline) override;
  support::Status perform(const Element& element, std::string_view action, Deadline deadline) override;
  support::Status set_value(const Element& element, std::string_view name, std::string_view text,
                            Deadline deadline) override;
  support::Status set_range(const Element& element, std::string_view name, TextRange range, Deadline deadline) override;
  Answer<Observer> observer(std::int32_t pid) override;
  support::Status add_notification(Observer observer, const Element& element, std::string_view name) override;
  support::Status watch(Observer observer, Heard heard) override;
  Answer<Observer> activations(Heard heard) override;
  std::optional<std::string> next_notification(Observer observer, Deadline until) override;
  void close(Observer observer) override;
  // Ends the facility's work on its thread: in place on the main loop's
  // thread, which may have left its loop; from another thread once that
  // thread has done it, or, when it does not within the longest wait, with
  // what it holds left as it is.
  void stop() override;

  struct State;

 protected:
  void retain(std::uint64_t handle) override;
  void release(std::uint64_t handle) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::accessibility
