// A scripted sign-in sheet for tests: records every session, and lets the test
// end one as the system would (with an address, an error, nothing, twice), or
// release its completion without calling it.
#pragma once

#include <mutex>
#include <vector>

#include "platform/auth_sheet/auth_sheet.hpp"

namespace platform::auth_sheet {

class FakeAuthSheet final : public AuthSheet {
 public:
  struct Started {
    std::string url;
    std::string callback_scheme;
  };

  void refuse_start(bool refuse);
  void reject_urls(bool reject);  // the system's parser refuses every address

  std::size_t sessions() const;
  Started session(std::size_t index) const;
  // Ends session `index` as the system would.
  void complete(std::size_t index, std::optional<std::string> callback_url, std::optional<std::string> error);
  // The system lets go of session `index`'s completion without calling it.
  void release(std::size_t index);

  bool parses(const std::string& url) override;
  std::shared_ptr<Session> create(const std::string& url, const std::string& callback_scheme,
                                  Completion completion) override;

 private:
  struct Record {
    Started started;
    std::shared_ptr<Completion> completion;
  };
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  bool refuse_start_ = false;
  bool reject_urls_ = false;
};

}  // namespace platform::auth_sheet
