// The browser panel's pure rules: labels, the URL rule, bounds, download
// names, folders and reserved paths, the capture's numbers, the title markers
// and completion records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "src/browser/browser_capture.hpp"
#include "src/browser/browser_download.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/browser/browser_transport.hpp"
#include "support/crypto.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using support::json::Json;
namespace bp = browser_panel;
namespace bt = browser_transport;

TEST(PanelLabel, EveryCharacterOutsideAsciiLettersAndDigitsBecomesOneDash) {
  struct Case {
    std::string id;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"abc 1/\xC3\xA9", "ov-browser-panel-abc-1--"},  // "é" takes two bytes and gives one "-"
      {"Tab_2", "ov-browser-panel-Tab-2"},
      {"", "ov-browser-panel-"},
      {"\xF0\x9F\x98\x80x", "ov-browser-panel--x"},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::browser_label(c.id), c.label) << c.id;
  EXPECT_EQ(bp::browser_label("a b"), bp::browser_label("a-b"));
}

TEST(PanelUrlRule, OnlyHttpAndHttpsPassTrimmedWithTheirOwnCase) {
  struct Case {
    std::string text;
    std::optional<std::string> normalized;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  HTTPS://Example.org/A \t", "HTTPS://Example.org/A", ""},
      {"\xE2\x80\x83http://x.test/\xC2\xA0", "http://x.test/", ""},  // Unicode spaces around
      {"example.org", std::nullopt, "unsupported url scheme: example.org"},
      {"   ", std::nullopt, "empty url"},
      {"about:blank", std::nullopt, "unsupported url scheme: about:blank"},
      {"file:///etc/passwd", std::nullopt, "unsupported url scheme: file:///etc/passwd"},
      {"data:text/html,x", std::nullopt, "unsupported url scheme: data:text/html,x"},
  };
  for (const auto& c : cases) {
    const auto got = bp::normalize_browser_url(c.text);
    if (c.normalized) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.normalized);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The rule passes "https://" alone; the URL reader refuses it.
  EXPECT_TRUE(bp::normalize_browser_url("https://"));
  EXPECT_FALSE(bp::parse_browser_url("https://"));
  EXPECT_EQ(*bp::parse_browser_url(" HTTPS://Example.ORG "), "https://example.org/");
}

TEST(PanelUrlRule, AnOpenWithoutEpochTakesTheWaitingUrlThenTheRememberedWebPage) {
  bp::BrowserPanelState::Record record;
  const auto label = bp::browser_label("p");
  record.pending_url = "https://agent.test/";
  record.urls[label] = "https://last.test/";
  EXPECT_EQ(bp::open_url(record, label, "https://arg.test/"), "https://agent.test/");
  EXPECT_FALSE(record.pending_url) << "the waiting URL is taken out";
  EXPECT_EQ(bp::open_url(record, label, "https://arg.test/"), "https://last.test/");
  record.urls[label] = "about:blank";
  EXPECT_EQ(bp::open_url(record, label, "https://arg.test/"), "https://arg.test/")
      << "a remembered page the panel cannot load again is passed over";
}

TEST(PanelBounds, ObjectsAndArraysOfFourNumbersWithSizeAtLeastOne) {
  const auto object = Json::parse(R"({"x": 10, "y": 20.5, "width": 0, "height": -3})").get<bp::BrowserBounds>();
  EXPECT_EQ(object.y, 20.5);
  const auto geometry = bp::geometry_of(object);
  EXPECT_EQ(geometry, (host::Geometry{10, 21, 1, 1}));
  const auto array = Json::parse("[-5000, 7, 300, 200]").get<bp::BrowserBounds>();
  EXPECT_EQ(bp::geometry_of(array), (host::Geometry{-5000, 7, 300, 200})) << "no clamping to the window";
  for (const char* bad : {R"({"x":1,"y":2,"width":3})", "[1,2,3]", "[1,2,3,4,5]", R"([1,"2",3,4])", "7"}) {
    EXPECT_FALSE(support::json::decode<bp::BrowserBounds>(Json::parse(bad))) << bad;
  }
}

struct BoundsRefusal {
  const char* text;
  std::string refusal;
};

// Every key is looked for before any value is read; a value is named by its key.
TEST(PanelBounds, RefusalsSayWhatWasExpected) {
  const std::string type = "[json.exception.type_error.302] ";
  const BoundsRefusal cases[] = {
      {R"({"x":1,"y":2,"width":3})", "[json.exception.out_of_range.403] key 'height' not found"},
      {R"({"x":"1","width":3})", "[json.exception.out_of_range.403] key 'y' not found"},
      {R"({"x":1,"y":null,"width":3,"height":4})", type + "y: expected a number"},
      {R"({"x":1,"y":2,"width":true,"height":"4","z":0})", type + "width: expected a number"},
      {"[1,2,3]", "[json.exception.other_error.501] bounds: expected an array of four numbers"},
      {"[1,2,3,4,5]", "[json.exception.other_error.501] bounds: expected an array of four numbers"},
      {R"([1,"2",3,4])", type + "y: expected a number"},
      {"7", type + "bounds: expected an object or an array"},
      {"null", type + "bounds: expected an object or an array"},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<bp::BrowserBounds>(Json::parse(c.text));
    EXPECT_EQ(read ? std::string() : read.error(), c.refusal) << c.text;
  }
}

TEST(DownloadName, TheLastSegmentDecodedAndCleaned) {
  struct Case {
    std::string url;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"https://x.test/files/annual%20report.pdf", "annual report.pdf"},
      {"https://x.test/a/..%2F..%2Fsecret", "secret"},
      {"https://x.test/folder/", "download"},
      {"data:text/plain,hello", "download"},
      {"https://x.test/...", "download"},
      {"https://x.test/100%", "100%"},
      {"https://x.test/a%2", "a%2"},
      {"https://x.test/a%zzb", "a%zzb"},
      {"https://x.test/back%5Cslash%00.txt", "backslash.txt"},
      {"https://x.test/%20.hidden", ".hidden"},  // a space, then a dot: the dot stays
      {"https://x.test/%C3%A9t%C3%A9.txt?x=1", "\xC3\xA9t\xC3\xA9.txt"},
      {"https://x.test/bad%FF.bin", "bad\xEF\xBF\xBD.bin"},
      // Bidirectional controls would show "invoice<RLO>fdp.exe" as "invoiceexe.pdf".
      {"https://x.test/invoice%E2%80%AEfdp.exe", "invoicefdp.exe"},
      {"https://x.test/"
       "%E2%80%8E%E2%80%8F%D8%9C%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9a",
       "a"},
      {"https://x.test/%E2%80%AE", "download"},
      {"https://x.test/%E2%81%A6.bashrc", "bashrc"},  // dropped before the leading dots go
      // Characters that show nothing would make "pay.pdf" and "pa<ZWSP>y.pdf" look alike.
      {"https://x.test/%EF%BB%BFreport%E2%80%8B.pdf", "report.pdf"},  // byte order mark, zero-width space
      {"https://x.test/"
       "a%C2%ADb%E2%80%8Dc%E2%81%A0d%E2%80%8Ce%EF%B8%8Ff%CD%8Fg%E3%85%A4h%E1%A0%8Ei%D8%80j%EF%BF%B9k",
       "abcdefghijk"},  // soft hyphen, joiners, variation selector, filler, format controls of other scripts
      {"https://x.test/tag%F3%A0%81%81%F3%A0%81%BF%F0%9D%85%B3s", "tags"},  // beyond the 16-bit range
      {"https://x.test/%E2%80%8B%EF%BB%BF%E2%81%A0", "download"},
      {"https://x.test/%E2%80%8B.bashrc", "bashrc"},
      // Their neighbours show, and stay: no-break spaces, the not sign, superscript zero, the replacement object.
      {"https://x.test/a%E2%80%AFb%C2%A0c%C2%ACd%E2%81%B0e%EF%BF%BCf", "a\u202Fb\u00A0c\u00ACd\u2070e\uFFFCf"},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::download_name(c.url), c.name) << c.url;
  const auto long_name = bp::download_name("https://x.test/" + std::string(300, 'a'));
  EXPECT_EQ(long_name, std::string(180, 'a'));
  const auto wide = bp::download_name("https://x.test/" + std::string(200, 'z') + "%C3%A9");
  EXPECT_EQ(wide.size(), 180u) << "counted in characters";
}

TEST(DownloadPath, NumberedNamesAreReservedAndNeverReplaceAFile) {
  test_support::ScratchDir dir;
  std::ofstream(dir.path() / "report.pdf") << "old";
  std::ofstream(dir.path() / "report (2).pdf") << "old";
  EXPECT_EQ(bp::unique_path(dir.path(), "report.pdf"), dir.path() / "report (3).pdf");
  EXPECT_EQ(bp::unique_path(dir.path(), "notes"), dir.path() / "notes");
  EXPECT_EQ(bp::unique_path(dir.path(), "notes"), dir.path() / "notes (2)");
  EXPECT_EQ(bp::unique_path(dir.path(), "archive.tar.gz"), dir.path() / "archive.tar.gz");
  EXPECT_EQ(bp::unique_path(dir.path(), "archive.tar.gz"), dir.path() / "archive.tar (2).gz");
  EXPECT_EQ(bp::unique_path(dir.path(), ".profile"), dir.path() / ".profile");
  EXPECT_EQ(bp::unique_path(dir.path(), ".profile"), dir.path() / ".profile (2)");
  std::ifstream old(dir.path() / "report.pdf");
  std::string text;
  old >> text;
  EXPECT_EQ(text, "old");

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "notes (2)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a reserved name is nobody else's to read";

  for (int n = 1; n <= 999; ++n) ASSERT_TRUE(bp::unique_path(dir.path(), "full.txt"));
  EXPECT_FALSE(bp::unique_path(dir.path(), "full.txt")) << "no free name up to 999";
}

// The desktop's environment for downloads_folder: a home, its configuration
// folder and a temporary folder of the test's own.
class DownloadsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(config_);
    std::filesystem::create_directories(temporary_);
  }
  void user_dirs(const std::string& text) { std::ofstream(config_ / "user-dirs.dirs") << text; }
  // The name anyone could make first in the shared temporary folder.
  std::filesystem::path foreseeable_folder() const {
    return temporary_ / ("orvella-downloads-" + std::to_string(::geteuid()));
  }
  // Expects `folder` to be one made in the temporary folder for downloads: a
  // folder (no link) of this user's that nobody else may enter.
  void expect_made_folder(const support::Result<std::filesystem::path>& folder) const {
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), temporary_);
    EXPECT_TRUE(folder->filename().string().starts_with(foreseeable_folder().filename().string() + "-"))
        << folder->string();
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0) << folder->string();
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  test_support::ScratchDir scratch_;
  std::filesystem::path home_ = scratch_ / "home";
  std::filesystem::path config_ = scratch_ / "config";
  std::filesystem::path temporary_ = scratch_ / "tmp";
  test_support::ScopedEnv no_variable_{"XDG_DOWNLOAD_DIR", std::nullopt};
  test_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.string()};
  test_support::ScopedEnv tmpdir_{"TMPDIR", temporary_.string()};
  test_support::ScopedEnv no_runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(DownloadsFolder, TheDesktopsChoiceComesFromItsVariableOrItsUserDirsFile) {
  struct Case {
    std::string file;
    std::optional<std::string> expected;  // under the home; none: ~/Downloads
  };
  const std::vector<Case> cases = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       "Fetched"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/With \\\"quote\\\" and \\$dollar\"", "With \"quote\" and $dollar"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/last\"\n", "last"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", ""},
      {"XDG_DOWNLOAD_DIRECTORY=\"$HOME/other\"\n# XDG_DOWNLOAD_DIR=\"$HOME/off\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/path\"\nXDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", std::nullopt},
      {"", std::nullopt},
  };
  std::filesystem::create_directories(home_ / "Downloads");
  for (const auto& c : cases) {
    user_dirs(c.file);
    const auto expected = c.expected ? (c.expected->empty() ? home_ : home_ / *c.expected) : home_ / "Downloads";
    EXPECT_EQ(bp::downloads_folder(home_), support::Result<std::filesystem::path>(expected)) << c.file;
  }
  user_dirs("XDG_DOWNLOAD_DIR=\"/srv/shared downloads\"\n");
  EXPECT_EQ(bp::downloads_folder(home_), support::Result<std::filesystem::path>("/srv/shared downloads"));
  test_support::ScopedEnv variable("XDG_DOWNLOAD_DIR", (scratch_ / "chosen").string());
  EXPECT_EQ(bp::downloads_folder(home_), support::Result<std::filesystem::path>(scratch_ / "chosen"))
      << "the variable wins over the file";
}

TEST_F(DownloadsFolder, WithoutOneDownloadsGoToAFolderMadeAfreshInTheTemporaryFolder) {
  const auto folder = bp::downloads_folder(home_);
  expect_made_folder(folder);
  ASSERT_TRUE(folder);
  EXPECT_EQ(bp::downloads_folder(home_), folder) << "the next download goes to the same folder";

  // Opened to others meanwhile, it is closed again; replaced by a link, another is made.
  ASSERT_EQ(::chmod(folder->c_str(), 0777), 0);
  EXPECT_EQ(bp::downloads_folder(home_), folder);
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove(*folder);
  std::filesystem::create_directories(scratch_ / "elsewhere");
  std::filesystem::create_directory_symlink(scratch_ / "elsewhere", *folder);
  const auto again = bp::downloads_folder(home_);
  expect_made_folder(again);
  EXPECT_NE(again, folder);
}

// Someone may make the foreseeable name first, as a link to a folder of their
// choice or a folder everybody may enter (another user's, when the test may
// make one): the downloads neither go there nor fail.
TEST_F(DownloadsFolder, AFolderSomeoneElseMadeFirstNeitherTakesNorStopsTheDownloads) {
  const auto elsewhere = scratch_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Plant {
    std::string what;
    std::function<void(const std::filesystem::path&)> make;
  };
  std::vector<Plant> plants = {
      {"a link", [&](const auto& at) { std::filesystem::create_directory_symlink(elsewhere, at); }},
      {"a folder everybody may enter",
       [](const auto& at) {
         std::filesystem::create_directory(at);
         ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
       }},
  };
  if (::geteuid() == 0) {
    plants.push_back({"another user's folder", [](const auto& at) {
                        std::filesystem::create_directory(at);
                        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                        ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
                      }});
  }
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    std::filesystem::remove(foreseeable_folder());
    plant.make(foreseeable_folder());
    const auto folder = bp::downloads_folder(home_);
    expect_made_folder(folder);
    EXPECT_NE(folder, support::Result<std::filesystem::path>(foreseeable_folder()));
    struct stat st {};
    ASSERT_EQ(::lstat(foreseeable_folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode) || (st.st_mode & 0777) == 0777u) << "the planted name is left as it was";
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(DownloadsFolder, TheRuntimeFolderIsTakenOnlyWhenItIsThisUsersAlone) {
  const auto runtime = scratch_ / "runtime";
  const auto open_runtime = scratch_ / "open-runtime";
  const auto link = scratch_ / "runtime-link";
  std::filesystem::create_directory(runtime);
  std::filesystem::create_directory(open_runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_runtime.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(runtime, link);
  struct Case {
    std::string value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {runtime.string(), true},                  // this user's, 0700
      {open_runtime.string(), false},            // others may enter it
      {link.string(), false},                    // a link, even to a folder that would do
      {"relative/runtime", false},               // not absolute
      {(scratch_ / "missing").string(), false},  // not there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    test_support::ScopedEnv variable("XDG_RUNTIME_DIR", c.value);
    const auto folder = bp::downloads_folder(home_);
    if (!c.taken) {
      expect_made_folder(folder);
      continue;
    }
    ASSERT_EQ(folder, support::Result<std::filesystem::path>(runtime / "orvella-downloads"));
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(open_runtime / "orvella-downloads"));
}

TEST(DownloadPath, ConcurrentDownloadsOfOneNameGetDistinctPaths) {
  test_support::ScratchDir dir;
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto path = bp::unique_path(dir.path(), "same.bin");
        std::lock_guard lock(mutex);
        if (path) paths.push_back(*path);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(paths.size(), 80u);
  EXPECT_EQ(std::set(paths.begin(), paths.end()).size(), 80u);
}

TEST(CaptureNumbers, TheRectangleComesFromTheWindowsFrameAndScale) {
  // A region at (10, 20) in a window whose frame is at physical (200, 100) on a 2x screen.
  const auto rect = bp::capture_rect({10, 20, 0, -4}, 2.0, 200, 100);
  EXPECT_EQ(bp::rect_argument(rect), "110,70,1,1");
  EXPECT_EQ(bp::rect_argument(bp::capture_rect({-5, 0.25, 160.0, 463.5}, 1.0, 0, 0)), "-5,0.25,160,463.5");
  struct Case {
    double value;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{1e21, "1000000000000000000000"},
                                         {0.1, "0.1"},
                                         {1e-7, "0.0000001"},
                                         {-0.0, "0"},
                                         {1.0 / 3, "0.3333333333333333"}}) {
    EXPECT_EQ(bp::format_number(c.value), c.text);
  }
}

TEST(ResultMarker, EachKindAndEveryRefusalText) {
  const auto inline_result = bt::parse_marker(R"({"id":"ov1","ok":true,"result":{"a":1},"title":"T","chunks":3})");
  ASSERT_TRUE(inline_result);
  const auto& payload = std::get<bt::EvalPayload>(*inline_result);
  EXPECT_EQ(payload.id, "ov1");
  EXPECT_EQ(*payload.result, Json::parse(R"({"a":1})"));
  EXPECT_EQ(*payload.title, "T");

  const auto header = bt::parse_marker(R"({"id":7,"chunks":2,"chunk_size":700})");
  ASSERT_TRUE(header);
  EXPECT_EQ(std::get<bt::Header>(*header).id, "") << "an id that is not text counts as empty";
  EXPECT_EQ(std::get<bt::Header>(*header).chunks, 2u);
  const auto chunk = bt::parse_marker(R"({"id":"ov1","chunk_seq":1,"chunk_b64":"QQ=="})");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::get<bt::Chunk>(*chunk).seq, 1u);

  struct Refusal {
    std::string body;
    std::string starts;
  };
  const std::vector<Refusal> refusals = {
      {"{", "parse marker: "},
      {"[1]", "marker is not a JSON object (raw: [1])"},
      {R"({"ok":"yes"})", "parse eval result: "},
      {R"({"ok":true,"ok":false})", "parse marker: "},
      {R"({"chunk_b64":"x","chunk_seq":1.0})", "chunk missing numeric chunk_seq (raw: "},
      {R"({"chunk_b64":"x","chunk_seq":-1})", "chunk missing numeric chunk_seq (raw: "},
      {R"({"chunk_b64":5,"chunk_seq":0})", "chunk_b64 not a string (raw: "},
      {R"({"chunks":"2"})", "header chunks not a number (raw: "},
      {R"({"id":"x"})", "unrecognized result marker (raw: {\"id\":\"x\"})"},
  };
  for (const auto& r : refusals) {
    const auto got = bt::parse_marker(r.body);
    ASSERT_FALSE(got) << r.body;
    EXPECT_TRUE(got.error().starts_with(r.starts)) << got.error();
    EXPECT_TRUE(got.error().ends_with(" (raw: " + r.body + ")")) << got.error();
  }
}

TEST(ResultMarker, CompletionRecordsAreStrict) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"ok":false})", true},
      {R"({"ok":false,"error":null,"title":null,"extra":[1]})", true},
      {R"({"id":"a","ok":true,"result":null})", true},
      {R"({"id":1,"ok":true})", false},
      {R"({"ok":true,"error":3})", false},
      {R"({"ok":true,"title":false})", false},
      {R"({"ok":1})", false},
      {R"({"id":"a"})", false},
      {R"({"ok":true,"result":1,"result":2})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(bt::read_payload(c.body)), c.accepted) << c.body;
  EXPECT_FALSE(bt::read_payload(R"({"ok":true,"result":null})")->error);
}

TEST(ChunkTransfer, SlotsFillOnceInRangeAndJoinAsBase64OfUtf8) {
  const std::string text = R"({"ok":true,"result":"→ 😀 漢字"})";
  const auto encoded = support::crypto::base64_encode(text);
  bt::ChunkTransfer transfer(2);
  EXPECT_EQ(transfer.next_missing(), 0u);
  EXPECT_FALSE(transfer.store(2, "x")) << "beyond the count";
  EXPECT_TRUE(transfer.store(1, encoded.substr(8)));
  EXPECT_FALSE(transfer.store(1, "AAAA")) << "a repeated chunk";
  EXPECT_EQ(transfer.next_missing(), 0u);
  EXPECT_TRUE(transfer.store(0, encoded.substr(0, 8)));
  EXPECT_FALSE(transfer.next_missing());
  EXPECT_EQ(*transfer.assemble(), text);

  bt::ChunkTransfer broken(1);
  broken.store(0, "QQ=");
  EXPECT_TRUE(broken.assemble().error().starts_with("decode chunked result: "));
  bt::ChunkTransfer latin(1);
  latin.store(0, support::crypto::base64_encode("\xFF\xFE"));
  EXPECT_TRUE(latin.assemble().error().starts_with("chunked result not utf-8: "));
}

}  // namespace
