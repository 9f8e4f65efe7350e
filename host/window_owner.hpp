// What a window and its web views ask of the application that made them,
// which `App` (host/app.hpp) answers: the instance ids and the book of labels
// in use, the plug-ins' page-start scripts, the application's own pages, the
// main thread, and word of a web view made, a window focused or destroyed.
// Declared below both, so that the windows reach their application through it
// and host/window.cpp needs nothing of host/app.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

class Webview;
class Window;
struct OwnPages;

class WindowOwner {
 public:
  virtual ~WindowOwner() = default;

  virtual std::uint64_t next_instance_id() = 0;
  // Reserves a web-view label; false when an open window or web view has it.
  virtual bool claim_label(const std::string& label) = 0;
  virtual void release_label(const std::string& label) = 0;
  virtual std::vector<std::string> plugin_page_start_scripts() const = 0;
  virtual void webview_created(Webview& webview) = 0;
  virtual void window_destroyed(Window& window) = 0;
  virtual void window_focused(const Window& window) = 0;
  // The pages set, or null while every page counts as one.
  virtual std::shared_ptr<const OwnPages> own_pages() const = 0;
  // Runs `job` on the main thread. After the loop has ended, the job is dropped.
  virtual void post_to_main(std::move_only_function<void()> job) = 0;
};

}  // namespace host
