// The single-instance socket without $XDG_RUNTIME_DIR: its folder is one
// only this user can reach, and a second launch hands its command line to
// no socket of another user. Cases with another user's files need root
// (to give them away); they skip themselves otherwise.
#include "shell/single_instance.h"

#include "env_var.h"
#include "temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QLocalServer>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vxr::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vxr::test::EnvVar;

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs the event loop until `done`; the limit only stops a hang.
bool spin_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

struct stat status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class SingleInstanceFolder : public testing::Test {
 protected:
  fs::path own_folder() const { return tmp_.path() / ("app.vexlin.remote-" + std::to_string(::geteuid())); }
  static void need_root() {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  }

  test::TempDir tmp_;
  EnvVar runtime_{"XDG_RUNTIME_DIR", nullptr};
  EnvVar tmpdir_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(SingleInstanceFolder, WithoutARuntimeFolderTheSocketLiesInAFolderOnlyThisUserCanEnter) {
  auto path = SingleInstance::socket_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(path->toStdString()), own_folder() / "app.vexlin.remote.sock");
  const auto st = status_of(own_folder());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A folder of ours that others may enter is closed again.
  ::chmod(own_folder().c_str(), 0777);
  ASSERT_TRUE(SingleInstance::socket_path());
  EXPECT_EQ(status_of(own_folder()).st_mode & 07777, 0700u);

  // The hand-over reaches a first instance there, with the launch's folder.
  QStringList got;
  QString got_cwd;
  SingleInstance first(*path, [&](const QStringList& args, const QString& cwd) { got = args, got_cwd = cwd; },
                       nullptr);
  ASSERT_TRUE(first.listen());
  const QStringList sent{"vexlin-remote", "--x", QString::fromUtf8("zażółć \"gęślą\"")};
  ASSERT_TRUE(SingleInstance::hand_over(*path, sent));
  ASSERT_TRUE(spin_until([&] { return !got.isEmpty(); }));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(got_cwd, QDir::currentPath());
}

TEST_F(SingleInstanceFolder, ARuntimeFolderOpenToOthersOrNotOursIsNotUsed) {
  const auto run = tmp_ / "run";
  fs::create_directories(run);
  EnvVar runtime("XDG_RUNTIME_DIR", run.c_str());
  ::chmod(run.c_str(), 0700);
  ASSERT_EQ(fs::path(SingleInstance::socket_path()->toStdString()), run / "app.vexlin.remote.sock");
  ::chmod(run.c_str(), 0777);
  EXPECT_EQ(fs::path(SingleInstance::socket_path()->toStdString()), own_folder() / "app.vexlin.remote.sock");
  if (::geteuid() != 0) return;
  ::chmod(run.c_str(), 0700);
  ASSERT_EQ(::chown(run.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(fs::path(SingleInstance::socket_path()->toStdString()), own_folder() / "app.vexlin.remote.sock");
}

TEST_F(SingleInstanceFolder, AFolderMadeByAnotherUserOrALinkIsRefused) {
  need_root();
  fs::create_directory(own_folder());
  ::chmod(own_folder().c_str(), 0777);
  ASSERT_EQ(::chown(own_folder().c_str(), kOtherUser, kOtherUser), 0);
  auto path = SingleInstance::socket_path();
  ASSERT_FALSE(path) << path->toStdString();
  EXPECT_NE(path.error().find("another user"), std::string::npos) << path.error();
  EXPECT_EQ(status_of(own_folder()).st_uid, kOtherUser);  // left as it is

  fs::remove(own_folder());
  fs::create_directory(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", own_folder());
  EXPECT_FALSE(SingleInstance::socket_path());
}

TEST_F(SingleInstanceFolder, ASocketOfAnotherUserIsHandedNothing) {
  need_root();
  // Another user's instance, listening where ours would (a folder that is
  // not private, as a shared temporary folder is).
  const auto shared = tmp_ / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const QString path = QString::fromStdString((shared / "app.vexlin.remote.sock").string());
  QLocalServer theirs;
  theirs.setSocketOptions(QLocalServer::WorldAccessOption);
  ASSERT_TRUE(theirs.listen(path));
  ASSERT_EQ(::chown(path.toLocal8Bit().constData(), kOtherUser, kOtherUser), 0);
  int connections = 0;
  QObject::connect(&theirs, &QLocalServer::newConnection, [&] {
    while (theirs.nextPendingConnection()) ++connections;
  });
  EXPECT_FALSE(SingleInstance::hand_over(path, {"vexlin-remote", "--secret-argument"}));
  // Anything sent would have arrived by now: the next turns of the loop
  // deliver a connection that was made.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(connections, 0);
}

}  // namespace
}  // namespace vxr::shell

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
