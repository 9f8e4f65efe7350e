// The system's display options for people who need them: whether windows are
// to show less transparency (on Linux the desktop's high-contrast setting).
#pragma once

#include <functional>
#include <memory>

namespace platform::display_options {

class DisplayOptions {
 public:
  // Notices of changes last as long as their Watch.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~DisplayOptions() = default;
  // Whether less transparency is asked for, read afresh on every call.
  virtual bool reduce_transparency() = 0;
  // Calls `changed` whenever the setting changes, on the thread whose loop
  // delivers the system's notices, until the Watch is dropped. Where no loop
  // delivers them, `changed` is never called and readers ask again.
  virtual std::unique_ptr<Watch> watch(std::function<void()> changed) = 0;
};

}  // namespace platform::display_options
