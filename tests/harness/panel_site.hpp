// A small web site on loopback for the browser panel's real-window tests: each
// path answers a fixed page (status 200, the given type and headers), every
// other path 404. Bound to 127.0.0.1 on a free port; requests are served one
// at a time on a thread of its own until the site goes.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness/plain_http.hpp"

namespace test_support {

struct SitePage {
  std::string type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class PanelSite {
 public:
  explicit PanelSite(std::map<std::string, SitePage> pages);
  ~PanelSite();
  PanelSite(const PanelSite&) = delete;
  PanelSite& operator=(const PanelSite&) = delete;

  bool listening() const { return listener_.has_value(); }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The paths asked for so far, in order.
  std::vector<std::string> requested() const;

 private:
  void serve();
  std::map<std::string, SitePage> pages_;
  std::optional<LoopbackListener> listener_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requested_;
  std::thread server_;
};

}  // namespace test_support
