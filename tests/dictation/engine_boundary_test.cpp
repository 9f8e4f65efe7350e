// The engine's C boundary through the real engine: the refusals it answers
// before any action runs, the set-up once per process, the account check
// before the action match and the token rules, each reply freed once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

using test_support::Json;

// A status request padded to exactly `size` bytes.
std::string padded_request(std::size_t size) {
  // The fixed parts take 42 bytes, so a size of 100,000 gets 99,958 filler letters. A size below
  // 42 would wrap the unsigned subtraction.
  const std::string head = R"({"account":"a","action":"status","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A successful reply comes back as "ok: " and its whole envelope, so one string comparison covers
// both outcomes. A reply with no "ok" field counts as a success here and therefore cannot pass for
// an expected refusal.
std::string error_of(const Json& reply) {
  if (reply.value("ok", true)) return "ok: " + reply.dump();
  return reply.at("error").get<std::string>();
}

TEST(DictationBoundary, RefusalsBeforeAnyActionRuns) {
  test_support::EngineApp engine;
  test_support::ScratchDir dir;
  auto& app = engine.app.app();
  const std::string root = (dir / "dictation").string();
  struct Case {
    std::string request;
    std::string expected;  // the error, or "ok: " and the envelope
  };
  // The rows share one engine and depend on their order. The two refused set-ups do not use up the
  // single one allowed, so the third succeeds and the fourth fails. The unknown action with
  // account "b" gets the account error both before and after "a" is activated, which shows that
  // the account is checked first. At 100,000 bytes a request still reaches that check; one byte
  // more and it is refused outright. The shutdown row must stay next to last, because it gives up
  // the account.
  const Case cases[] = {
      {R"({"action":"setup","path":"relative/dictation"})", "Invalid dictation initialization."},
      {R"({"action":"setup","path":5})", "Invalid dictation initialization."},
      {R"({"action":"setup","path":")" + root + R"("})", R"(ok: {"ok":true,"result":null})"},
      {R"({"action":"setup","path":")" + root + R"("})", "Invalid dictation initialization."},
      {padded_request(100'000), "The dictation account changed. Reopen this page."},
      {padded_request(100'001), "Invalid desktop dictation request."},
      {"[]", "Invalid desktop dictation request."},
      {R"({"action":5,"account":"a"})", "Invalid desktop dictation request."},
      {R"({"action":"nothing"})", "A dictation account is required."},
      {R"({"action":"status","account":5})", "A dictation account is required."},
      {R"({"action":"nothing","account":"b"})", "The dictation account changed. Reopen this page."},
      {R"({"action":"activate","account":"a"})", "ok"},
      {R"({"action":"nothing","account":"b"})", "The dictation account changed. Reopen this page."},
      {R"({"action":"nothing","account":"a"})", "Unknown desktop dictation action."},
      {R"({"action":"prepare","account":"a","token":"abc"})", "Invalid composer dictation request."},
      {R"({"action":"prepared","account":"a"})", "Invalid composer dictation request."},
      {R"({"action":"start","account":"a","token":"abc"})", "Invalid composer dictation take."},
      {R"({"action":"stop","account":"a","token":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427"})",
       "This dictation take is no longer active."},
      {R"({"action":"cancel","account":"a"})", "This dictation take is no longer active."},
      {R"({"action":"dismiss","account":"a","token":"t"})", "This dictation result is no longer current."},
      {R"({"action":"audio","account":"a"})", "Choose a recording."},
      {R"({"action":"update","account":"a","preferences":{}})", "Invalid dictation settings."},
      {R"({"action":"update","account":"a","revision":"r"})", "Invalid dictation settings."},
      {R"({"action":"records","account":"a"})", R"(ok: {"ok":true,"result":[]})"},
      {R"({"action":"shutdown"})", R"(ok: {"ok":true,"result":null})"},
      {R"({"action":"status","account":"a"})", "The dictation account changed. Reopen this page."},
  };
  for (const auto& c : cases) {
    // Cut short so that a failure does not print the 100,000-byte requests.
    SCOPED_TRACE(c.request.substr(0, 120));
    const auto reply = test_support::engine_reply(app, c.request);
    // Activation answers with a full status, so only its success is checked here.
    if (c.expected == "ok")
      EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    else
      EXPECT_EQ(error_of(reply), c.expected);
  }
  // lstat does not follow a link, so the mode checked is that of the path itself.
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0) << "the set-up makes the engine's folder";
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "owner-only";
}

TEST(DictationBoundary, TextThatIsNotJsonIsAnsweredWithTheParsersDescription) {
  test_support::EngineApp engine;
  // "5" also gets a description that differs from the fixed refusal, whereas the "[]" of the table
  // above gets the fixed one. The wording belongs to the parser, so only its presence and its
  // difference are checked.
  for (const char* text : {"not json", "{\"action\":", "5"}) {
    SCOPED_TRACE(text);
    const auto reply = test_support::engine_reply(engine.app.app(), text);
    ASSERT_FALSE(reply.value("ok", true));
    const auto error = reply.at("error").get<std::string>();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "Invalid desktop dictation request.");
  }
}

TEST(DictationBoundary, ACallOffTheMainThreadTouchesNothing) {
  test_support::EngineApp engine;
  std::string text;
  std::thread other([&] {
    // Even a refusal is an allocated reply that the caller frees. The text is copied first, since
    // the pointer is no longer valid after the free.
    char* reply = ov_dictation_call(R"({"action":"setup","path":"/tmp/x"})");
    text = reply;
    ov_dictation_free(reply);
  });
  // The join comes before text is read, so the string needs no lock.
  other.join();
  EXPECT_EQ(Json::parse(text).at("error"), "Invalid desktop dictation request.");
  // A valid set-up request was sent, so an empty root proves that it was turned away before the
  // action ran. The manager is read on the main thread.
  EXPECT_FALSE(test_support::on_main(engine.app.app(), [] { return dictation_engine::manager().root.has_value(); }));
  // Freeing null has to be harmless.
  ov_dictation_free(nullptr);
}

TEST(DictationBoundary, TheExecutableExportsTheFourEntryPoints) {
  // The -D option lists the dynamic symbol table, the one that lookups by name at run time use. A
  // function that is linked in but not exported would not appear there.
  const auto command = "nm -D --defined-only '" + (test_support::bin_dir() / "OrvellaEdu").string() + "'";
  // The deleter closes the pipe on every way out of the test, a failed assertion included.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string symbols;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe.get())) symbols.append(buffer, n);
  // The capital T marks a global function in the code section. The space before it and the line
  // break after the name make the match cover the whole name, so a longer symbol with the same
  // start does not count.
  for (const char* name : {"ov_dictation_call", "ov_dictation_free", "ov_dictation_set_callback",
                           "ov_dictation_set_authorize"})
    EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}

}  // namespace
