// The keychain commands while the keychain does not answer (as while its
// unlock prompt is open): a Secret Service on a private bus that takes every
// call and never replies. The application quits meanwhile; the page's call
// is answered only when the job ends, after the quit, and nothing is left
// for the job's end to reach but the call's own answer.
#include "commands/secrets.h"

#include "app/tests/fake_ports.h"
#include "app/tests/fake_windows.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vxr::app {
namespace {

class SilentKeychain : public testing::Test {
 protected:
  void SetUp() override {
    service_.start(QStringLiteral(VXR_SILENT_SECRET_SERVICE), {});
    ASSERT_TRUE(service_.waitForStarted(20000));
    // Its one line comes once it owns the name; the limit only stops a hang.
    while (!service_.canReadLine() && service_.state() == QProcess::Running) service_.waitForReadyRead(20000);
    ASSERT_EQ(service_.readLine().trimmed().toStdString(), "ready");
    register_secret_commands(table_);
  }
  void TearDown() override {
    service_.kill();
    service_.waitForFinished(20000);
  }

  // Dispatches one call from the main window; its answers land in `answers_`.
  void call(const std::string& command, const std::string& args) {
    auto doc = core::json::parse(args);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(invoke_handler(app_, table_, Call{command, "main", std::move(*doc)},
                               [this](Outcome o) { answers_.push_back(std::move(o)); }));
  }
  // Runs the event loop until `n` answers are in; the limit only stops a hang.
  bool answered(size_t n) {
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (answers_.size() >= n) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(10);
    limit.start(60000);
    if (answers_.size() < n) loop.exec();
    return answers_.size() >= n;
  }

  QProcess service_;
  CommandTable table_;
  core::asio::io_context io_;
  AppHandle app_ = std::make_shared<App>(test::fake_ports(io_.get_executor()));
  std::vector<Outcome> answers_;
};

TEST_F(SilentKeychain, QuitWhileAJobWaitsLeavesTheCallToBeAnsweredByTheJobAlone) {
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"secret_get", R"({"name":"account"})"},
      {"secret_set", R"({"name":"account","value":"v"})"},
      {"secret_del", R"({"name":"account"})"},
  };
  std::vector<size_t> at_return;
  // The application is told to quit before any call is made: the quit comes
  // while the jobs wait.
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    for (const auto& c : cases) {
      call(c.command, c.args);
      at_return.push_back(answers_.size());
    }
  });
  QCoreApplication::exec();
  // Every call came back at once, unanswered, and the quit answered none.
  EXPECT_EQ(at_return, (std::vector<size_t>{0, 0, 0}));
  EXPECT_TRUE(answers_.empty());

  // The keychain goes: each pending job ends with its failure, which is
  // the call's one answer.
  service_.kill();
  ASSERT_TRUE(service_.waitForFinished(20000));
  ASSERT_TRUE(answered(3));
  for (const auto& a : answers_) EXPECT_FALSE(a.has_value());
  EXPECT_EQ(answers_.size(), 3u);
}

TEST_F(SilentKeychain, ANameRefusedIsAnsweredAtOnce) {
  call("secret_get", R"({"name":"no such name!"})");
  ASSERT_EQ(answers_.size(), 1u);
  ASSERT_FALSE(answers_[0]);
  EXPECT_EQ(answers_[0].error(), "err.unknown");
}

}  // namespace
}  // namespace vxr::app

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
