/*
 * Notes what the host gives a page in one PageRecord instead of showing it. Changes to the record
 * go through update, which holds the mutex and then wakes waiters; readers get a copy or wait on a
 * predicate. recording_backend makes the headless backend create these pages, and recorded_page
 * finds one again from its web view.
 */
#include "tests/harness/fake_page_record.hpp"

#include "host/headless/backend.hpp"

namespace test_support {

RecordedPage::RecordedPage(const host::WebviewSpec& spec)
    : own_pages_(spec.own_pages), panel_(spec.options.panel != nullptr) {
  record_.url = spec.options.url;
  record_.key_given = !panel_ && host::is_own(own_pages_, record_.url);
  record_.page_start_scripts = spec.options.page_start_scripts;
}

// Runs inside update, with the mutex held. Channels belong to one document and are dropped; events
// and scripts stay, so they add up across navigations.
void RecordedPage::start_document(PageRecord& page, const std::string& url) const {
  page.url = url;
  page.key_given = !panel_ && host::is_own(own_pages_, url);
  ++page.loads;
  page.channels.clear();
}

// `f` runs under a mutex that is not recursive, so it must not call record(), wait() or another
// update.
template <class F>
void RecordedPage::update(F f) {
  {
    std::lock_guard lock(mutex_);
    f(record_);
  }
  changed_.notify_all();
}

PageRecord RecordedPage::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool RecordedPage::wait(const std::function<bool(const PageRecord&)>& ready, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `ready` also runs with the mutex held and must judge by its argument alone; calling record()
  // from it would deadlock.
  return changed_.wait_for(lock, limit, [&] { return ready(record_); });
}

void RecordedPage::channel_opened(std::uint32_t number) {
  // Indexing creates an empty list, or keeps messages that were delivered before this call.
  update([&](PageRecord& page) { page.channels[number]; });
}

void RecordedPage::left_for(const std::string& url) {
  update([&](PageRecord& page) { start_document(page, url); });
}

void RecordedPage::navigate(const std::string& url) {
  update([&](PageRecord& page) { start_document(page, url); });
}

std::shared_ptr<host::SchedulingPreferences> RecordedPage::scheduling_preferences() {
  std::lock_guard lock(mutex_);
  return preferences_;
}

void RecordedPage::set_scheduling_preferences(std::shared_ptr<host::SchedulingPreferences> preferences) {
  // Shares the mutex but is not part of the record, so no waiter is woken.
  std::lock_guard lock(mutex_);
  preferences_ = std::move(preferences);
}

void RecordedPage::reload() {
  // The argument is page.url itself, so the URL stays as it is, while loads goes from 1 to 2, for
  // example, and the channels are dropped.
  update([&](PageRecord& page) { start_document(page, page.url); });
}

void RecordedPage::eval(const std::string& script) {
  update([&](PageRecord& page) { page.evaluated_scripts.push_back(script); });
}

void RecordedPage::eval_private(const std::string& script) {
  update([&](PageRecord& page) { page.private_scripts.push_back(script); });
}

void RecordedPage::deliver_event(const host::Event& event) {
  update([&](PageRecord& page) { page.events.push_back(event); });
}

void RecordedPage::deliver_channel_message(std::uint32_t channel, const support::json::Json& message) {
  update([&](PageRecord& page) { page.channels[channel].push_back(message); });
}

std::optional<std::string> RecordedPage::committed_url() const {
  std::lock_guard lock(mutex_);
  if (record_.url.empty()) return std::nullopt;
  return record_.url;
}

void RecordedPage::close() {
  // Apart from the channels, the record stays readable after closing, for tests that look at it
  // afterwards.
  update([](PageRecord& page) {
    page.closed = true;
    page.channels.clear();
  });
}

std::shared_ptr<host::Backend> recording_backend() {
  return std::make_shared<host::headless::Backend>(host::headless::Backend::Options{
      [](const host::WebviewSpec& spec) { return std::make_unique<RecordedPage>(spec); }});
}

RecordedPage* recorded_page(const host::Webview& webview) { return dynamic_cast<RecordedPage*>(&webview.backend()); }

}  // namespace test_support
