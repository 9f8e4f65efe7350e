// A scripted workspace for tests: answers what the test set and records what it
// was asked.
#pragma once

#include <map>
#include <mutex>

#include "platform/workspace/workspace.hpp"

namespace platform::workspace {

class FakeWorkspace final : public Workspace {
 public:
  struct Listing {
    std::optional<std::string> default_app;
    std::vector<std::optional<std::string>> apps;
  };
  struct OpenCall {
    std::string path;
    std::optional<std::string> application;
    bool operator==(const OpenCall&) const = default;
  };

  // Scripting.
  void set_listing(const std::string& file, Listing listing);
  // The icon answered for `application`, said to be drawn from `file` with
  // `identity` (none: from no file).
  void set_icon(const std::string& application, std::optional<std::string> png,
                std::optional<std::string> file = std::nullopt,
                std::optional<support::files::FileIdentity> identity = std::nullopt);
  void fail_open(std::optional<std::string> reason);
  void fail_launch(std::optional<std::string> reason);
  void fail_reveal(std::optional<std::string> reason);

  // What was asked.
  int queries() const;  // listings asked for (default or all)
  int icon_requests(const std::string& application) const;
  std::vector<OpenCall> opened() const;
  std::vector<std::string> revealed() const;
  std::vector<std::string> launched() const;

  std::optional<std::string> default_application(const std::string& file) override;
  std::vector<std::optional<std::string>> applications(const std::string& file) override;
  std::optional<std::string> icon_png(const std::string& application, int pixels) override;
  Icon icon(const std::string& application, int pixels) override;
  support::Status open(const std::string& path, const std::optional<std::string>& application) override;
  support::Status reveal(const std::string& path) override;
  support::Status launch(const std::string& entry) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Listing> listings_;
  std::map<std::string, Icon> icons_;
  std::map<std::string, int> icon_requests_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> reveal_failure_;
  int queries_ = 0;
  std::vector<OpenCall> opened_;
  std::vector<std::string> revealed_;
  std::optional<std::string> launch_failure_;
  std::vector<std::string> launched_;
};

}  // namespace platform::workspace
