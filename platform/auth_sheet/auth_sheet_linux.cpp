#include "platform/auth_sheet/auth_sheet_linux.hpp"

#include <boost/url/parse.hpp>

namespace platform::auth_sheet {

namespace {

class Refused final : public Session {
 public:
  bool start() override { return false; }
};

}  // namespace

bool LinuxAuthSheet::parses(const std::string& url) { return boost::urls::parse_absolute_uri(url).has_value(); }

std::shared_ptr<Session> LinuxAuthSheet::create(const std::string&, const std::string&, Completion) {
  return std::make_shared<Refused>();
}

}  // namespace platform::auth_sheet
