// The viewer-window opener against the in-memory window layer: the window
// it asks for and what happens to the one-shot values when the window
// cannot be made.
#include "commands/viewer.h"

#include "app/state.h"
#include "app/tests/fake_ports.h"
#include "app/tests/fake_windows.h"
#include "temp_dir.h"
#include "trust/trust.h"

#include <gtest/gtest.h>

namespace vxr::app {
namespace {

class ViewerOpen : public testing::Test {
 protected:
  AppState& st() { return *app_->state; }

  test::TempDir dir_;
  core::asio::io_context io_;
  std::shared_ptr<test::FakeWindows> windows_ = std::make_shared<test::FakeWindows>();
  AppHandle app_ = std::make_shared<App>(test::fake_ports(
      io_.get_executor(), nullptr, windows_,
      std::make_shared<AppState>(dir_.path(), std::make_shared<trust::Trust>(dir_.path() / "identity.json", dir_.path()),
                                 config::Config{})));
};

TEST_F(ViewerOpen, TheNewWindowIsNeverThrottledAndKeepsItsOneShotValues) {
  ASSERT_TRUE(open_viewer_window(app_, "123 456 789", "pw", std::nullopt, "hello"));
  ASSERT_EQ(windows_->specs().size(), 1u);
  const auto spec = windows_->specs().front();
  EXPECT_TRUE(spec.label.starts_with("viewer-123456789-")) << spec.label;
  EXPECT_FALSE(spec.background_throttling);
  EXPECT_EQ(st().viewer_passwords.get().at(spec.label), "pw");
  EXPECT_EQ(st().viewer_messages.get().at(spec.label), "hello");
}

TEST_F(ViewerOpen, AWindowThatCannotBeMadeAnswersWhyAndDropsItsOneShotValues) {
  windows_->open_failure = "the application is closing";
  auto opened = open_viewer_window(app_, "123456789", "pw", std::nullopt, "hello");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the application is closing");
  EXPECT_TRUE(windows_->labels().empty());
  EXPECT_TRUE(st().viewer_passwords.get().empty());
  EXPECT_TRUE(st().viewer_messages.get().empty());
  // A mistyped target is answered before any window is asked for.
  EXPECT_EQ(open_viewer_window(app_, "12345", std::nullopt, std::nullopt, std::nullopt).error(),
            "err.id_format");
}

}  // namespace
}  // namespace vxr::app
