// The voice and Appshots shortcut requests a page hands back are read
// strictly, and a refusal names the record and what it needs in the texts
// pages see: not an object, a key missing, a key unknown or of another kind.
#include <string>

#include <gtest/gtest.h>

#include "src/shortcuts/appshots_shortcut_state.hpp"
#include "src/shortcuts/voice_shortcut_state.hpp"

namespace {

using support::json::Json;

template <class Request>
std::string refusal(const char* text) {
  const auto read = support::json::read<Request>(Json::parse(text));
  return read ? std::string("read") : read.error();
}

TEST(ShortcutRequests, RefusalsNameTheRecordAndWhatItNeeds) {
  using Voice = voice_shortcut::state::VoiceShortcutRequest;
  using Appshots = appshots_shortcut::state::AppshotsShortcutRequest;
  struct Case {
    const char* request;
    std::string voice;
    std::string appshots;
  };
  const Case cases[] = {
      {R"({"bundleId":"b","generation":1,"token":"t"})",
       "[json.exception.other_error.501] unknown or ill-typed key 'bundleId' in VoiceShortcutRequest", "read"},
      {R"({"generation":1,"token":"t"})", "read",
       "[json.exception.out_of_range.403] AppshotsShortcutRequest needs bundleId, generation and token"},
      {R"({"generation":1})", "[json.exception.out_of_range.403] VoiceShortcutRequest needs generation and token",
       "[json.exception.out_of_range.403] AppshotsShortcutRequest needs bundleId, generation and token"},
      {R"({"bundleId":"b","generation":"1","token":"t"})",
       "[json.exception.other_error.501] unknown or ill-typed key 'bundleId' in VoiceShortcutRequest",
       "[json.exception.other_error.501] unknown or ill-typed key 'generation' in AppshotsShortcutRequest"},
      {"[1]", "[json.exception.type_error.302] type must be object, but is array",
       "[json.exception.type_error.302] type must be object, but is array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<Voice>(c.request), c.voice) << c.request;
    EXPECT_EQ(refusal<Appshots>(c.request), c.appshots) << c.request;
  }
}

}  // namespace
