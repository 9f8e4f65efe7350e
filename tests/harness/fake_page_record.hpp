// The page side of the headless backend for tests: each web view's page records
// what a real page would have been given, and FakePage reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "support/json.hpp"

namespace test_support {

// What the page has been given so far.
struct PageRecord {
  std::string url;
  std::uint64_t loads = 1;  // moves on with every navigation or reload
  // Whether the document showing was given the invocation key: one of the
  // application's own pages, or any page while the application names none.
  bool key_given = true;
  std::vector<std::string> page_start_scripts;
  std::vector<std::string> evaluated_scripts;
  std::vector<std::string> private_scripts;  // evaluated in a panel view's private world
  std::vector<host::Event> events;
  std::map<std::uint32_t, std::vector<support::json::Json>> channels;  // page channels of the current page
  bool closed = false;
};

class RecordedPage final : public host::BackendWebview {
 public:
  explicit RecordedPage(const host::WebviewSpec& spec);

  PageRecord record() const;
  // Waits (up to `limit` of real time) until `ready` holds for the record.
  bool wait(const std::function<bool(const PageRecord&)>& ready, std::chrono::milliseconds limit) const;
  // The page opened channel `number`.
  void channel_opened(std::uint32_t number);
  // The page left by itself (a link, a script, a redirect) for `url`.
  void left_for(const std::string& url);

  void navigate(const std::string& url) override;
  void reload() override;
  void eval(const std::string& script) override;
  void eval_private(const std::string& script) override;
  void deliver_event(const host::Event& event) override;
  void deliver_channel_message(std::uint32_t channel, const support::json::Json& message) override;
  void set_bounds(host::Geometry) override {}
  void set_visible(bool) override {}
  std::optional<std::string> committed_url() const override;
  void close() override;
  // None unless a test gave the page a scheduling setting (as WebKitGTK has none).
  std::shared_ptr<host::SchedulingPreferences> scheduling_preferences() override;
  void set_scheduling_preferences(std::shared_ptr<host::SchedulingPreferences> preferences);

 private:
  template <class F>
  void update(F f);
  // A new document at `url`, as a page of the backend starts one.
  void start_document(PageRecord& page, const std::string& url) const;

  std::shared_ptr<const host::OwnPages> own_pages_;
  bool panel_ = false;  // a panel view: never given the key
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  PageRecord record_;
  std::shared_ptr<host::SchedulingPreferences> preferences_;
};

// A scheduling setting for a test to read: its value and every value set.
class FakeSchedulingPreferences final : public host::SchedulingPreferences {
 public:
  explicit FakeSchedulingPreferences(int policy) : policy_(policy) {}
  int inactive_policy() const override { return policy_; }
  void set_inactive_policy(int policy) override {
    policy_ = policy;
    sets_.push_back(policy);
  }
  const std::vector<int>& sets() const { return sets_; }

 private:
  int policy_;
  std::vector<int> sets_;
};

// A headless backend whose pages are RecordedPages.
std::shared_ptr<host::Backend> recording_backend();

// The recorded page behind `webview`; null when its backend records nothing.
RecordedPage* recorded_page(const host::Webview& webview);

}  // namespace test_support
