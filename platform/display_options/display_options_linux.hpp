// The desktop's display options read through GSettings. The schema source is
// asked first, since GSettings ends the process on an unknown schema.
#pragma once

#include <string>

#include "platform/display_options/display_options.hpp"

namespace platform::display_options {

// The desktop's GSettings: the boolean `key` of `schema`, false when the
// schema is not installed or has no such key. A watch hears the setting's
// change notices through the GLib main context that is the thread's default
// when the watch is made (the WebKitGTK backend's main loop on its main thread).
class GSettingsDisplayOptions final : public DisplayOptions {
 public:
  explicit GSettingsDisplayOptions(std::string schema = "org.gnome.desktop.a11y.interface",
                                   std::string key = "high-contrast");
  bool reduce_transparency() override;
  std::unique_ptr<Watch> watch(std::function<void()> changed) override;

 private:
  const std::string schema_;
  const std::string key_;
};

}  // namespace platform::display_options
