#include "platform/auth_sheet/auth_sheet_fake.hpp"

namespace platform::auth_sheet {

namespace {

class FakeSession final : public Session {
 public:
  explicit FakeSession(bool refuse) : refuse_(refuse) {}
  bool start() override { return !refuse_; }

 private:
  bool refuse_;
};

}  // namespace

void FakeAuthSheet::refuse_start(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_start_ = refuse;
}

void FakeAuthSheet::reject_urls(bool reject) {
  std::lock_guard lock(mutex_);
  reject_urls_ = reject;
}

std::size_t FakeAuthSheet::sessions() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

FakeAuthSheet::Started FakeAuthSheet::session(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return records_.at(index).started;
}

void FakeAuthSheet::complete(std::size_t index, std::optional<std::string> callback_url,
                             std::optional<std::string> error) {
  std::shared_ptr<Completion> completion;
  {
    std::lock_guard lock(mutex_);
    completion = records_.at(index).completion;
  }
  if (completion && *completion) (*completion)(std::move(callback_url), std::move(error));
}

void FakeAuthSheet::release(std::size_t index) {
  std::shared_ptr<Completion> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(records_.at(index).completion);
}

bool FakeAuthSheet::parses(const std::string& url) {
  std::lock_guard lock(mutex_);
  return !reject_urls_ && !url.empty();
}

std::shared_ptr<Session> FakeAuthSheet::create(const std::string& url, const std::string& callback_scheme,
                                               Completion completion) {
  std::lock_guard lock(mutex_);
  records_.push_back({{url, callback_scheme}, std::make_shared<Completion>(std::move(completion))});
  return std::make_shared<FakeSession>(refuse_start_);
}

}  // namespace platform::auth_sheet
