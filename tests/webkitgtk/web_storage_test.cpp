// Where real web views keep their site data: the windows whose data lives in
// memory only and those whose data is kept, on the WebKitGTK backend with a
// data folder and a cache folder of the test's own.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/config/context.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/real_page.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace fs = std::filesystem;

// A folder that was never created counts as holding nothing: the error_code overload gives false
// instead of throwing, and the && then stops before is_empty is asked. One entry of any kind, even
// an empty subfolder, is enough for true.
bool holds_something(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

class RealWebStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test_support::open_display();
    ASSERT_TRUE(display) << display.error();
    // Two outcomes are kept apart here: an error while opening the display fails the test above,
    // while an empty value without an error skips it. The app is built only after both checks.
    if (!*display) GTEST_SKIP() << test_support::kNoXvfb;
    auto app = test_support::real_app(test_support::dirs_under(scratch_.path()), {},
                                      host::backends::Settings{data_, cache_});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  // The window is created inside the callback given to on_main, and its success comes back through
  // done. A call that yields no value counts as false, so callers see one kind of failure.
  bool open(const std::string& label, bool in_memory) {
    return test_support::on_main<bool>(*app_,
                                       [this, label, in_memory](auto done) {
                                         host::WindowOptions options;
                                         options.label = label;
                                         // Every window opened here loads the same origin, so
                                         // localStorage can differ between two of them only
                                         // because their stores differ.
                                         options.url = context::asset_origin() + "/index.html";
                                         options.title = "Orvella Edu";
                                         options.geometry = host::Geometry{40, 40, 480, 360};
                                         options.ephemeral_storage = in_memory;
                                         done(static_cast<bool>(app_->create_window(std::move(options))));
                                       })
        .value_or(false);
  }

  std::string stored(const std::string& label) {
    // String() turns the null of a missing key into the text "null", which the test compares
    // against.
    auto value = test_support::evaluate(*app_, label, "String(localStorage.getItem('left-by'))");
    return value ? *value : "error: " + value.error();
  }

  test_support::ScratchDir scratch_;
  // Initialised from scratch_, so scratch_ has to stay declared above both folders.
  fs::path data_ = scratch_ / "webview-data";
  fs::path cache_ = scratch_ / "webview-cache";
  std::shared_ptr<host::App> app_;
};

// The store that is kept (and its network process) is opened only once a
// window that keeps its data opens; the two stores share nothing.
TEST_F(RealWebStorage, AKeptStoreIsOpenedOnlyByAWindowThatKeepsItsData) {
  test_support::drive_app(*app_, [&] {
    ASSERT_TRUE(open("license", true));
    ASSERT_TRUE(test_support::page_ready(*app_, "license"));
    // setItem returns undefined; the comma expression makes the script's value 'set' instead.
    ASSERT_TRUE(test_support::evaluate(*app_, "license", "localStorage.setItem('left-by', 'license'), 'set'"));
    EXPECT_EQ(stored("license"), "license");
    // Both folders have to be checked before the second window opens, since that window is
    // expected to fill them.
    EXPECT_FALSE(holds_something(data_)) << "a window in memory only opened the kept store";
    EXPECT_FALSE(holds_something(cache_)) << "a window in memory only opened the kept store";

    ASSERT_TRUE(open("companion-window", false));
    ASSERT_TRUE(test_support::page_ready(*app_, "companion-window"));
    EXPECT_EQ(stored("companion-window"), "null") << "the kept store sees what a window in memory only stored";
    ASSERT_TRUE(test_support::evaluate(*app_, "companion-window", "localStorage.setItem('left-by', 'kept'), 'set'"));
    // Polled because files may reach the disk after the script has returned; either folder is
    // enough.
    EXPECT_TRUE(waits::until([&] { return holds_something(cache_) || holds_something(data_); }))
        << "the window that keeps its data did not open the kept store";
    EXPECT_EQ(stored("license"), "license") << "a window in memory only sees the kept store";
  });
}

}  // namespace
