// The lock watch against python3-dbusmock's logind on a private bus that
// stands in for the system bus.
#include "platform/x11/session_lock.h"

#include "eventually.h"
#include "runtime/glib_ptr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of `environ` to the program. start() walks it up to its null entry
// to pass this process's variables on to each child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rt = vxr::core::runtime;
using vxr::core::platform_x11::SessionLock;
using vxr::test::eventually;

constexpr const char* kSession = "/org/freedesktop/login1/session/c1";

// A started program; stopped (SIGTERM, then reaped) with its owner.
struct Child {
  // -1 stands for no process. stop() must not signal such a value, because kill() with 0 or -1
  // reaches a whole process group or every process it is allowed to.
  pid_t pid = -1;
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Forgetting the pid makes a second stop() do nothing, so a test may stop a child early and
    // TearDown and the destructor can still run.
    pid = -1;
  }
  ~Child() { stop(); }
};

// Starts `argv` with `extra` added to the environment, its standard output
// on `out_fd` when that is set.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int out_fd = -1) {
  // `extra` comes before the inherited variables, so a lookup that takes the first match finds the
  // extra value even if the parent has set the same name.
  std::vector<std::string> env(extra);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp, args;
  // The pointers borrow from `env`, so they are taken only once it is complete: a later growth of
  // the vector could move the strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno, and does not search PATH, so argv[0]
  // has to be a full path. Callers see a failure as -1.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives each test a bus daemon, a logind mock on it and a client connection that drives the mock.
// SetUp sets the environment before the test body runs, so a system bus looked up there by the
// usual variable is the private one.
class LogindMock : public testing::Test {
 protected:
  void SetUp() override {
    // The import check also fails when python3 itself is absent, so one test covers both. The skip
    // leaves SetUp with `dir_` still empty.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    }
    dir_ = fs::temp_directory_path() / ("vxr-logind-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    log_ = dir_ / "calls.log";

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Descriptor 1 of the daemon is the pipe's write end, where it prints its address. --nofork
    // keeps the daemon under the pid that stop() signals. The parent then closes its own write
    // end, or fgets would never see the end of the pipe if the daemon died.
    bus_daemon_.pid = start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, out[1]);
    ::close(out[1]);
    ASSERT_GT(bus_daemon_.pid, 0);
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    // Blocks until the address line arrives, so it is also the wait for the daemon to come up.
    ASSERT_TRUE(std::fgets(line, sizeof line, f)) << "dbus-daemon gave no address";
    std::fclose(f);
    address_ = line;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("XDG_SESSION_ID", "c1", 1);

    GError* raw = nullptr;
    // A connection made from an address is a plain peer connection unless MESSAGE_BUS_CONNECTION
    // is given; with it GIO registers with the bus, which the calls below need.
    bus_ = rt::GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    rt::GErrorPtr err(raw);
    ASSERT_TRUE(bus_) << (err ? err->message : "?");

    start_logind();
    // Adds the session that XDG_SESSION_ID names and `kSession` points at; it has to exist before
    // set_locked() can call it.
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
         g_variant_new("(ssusb)", "c1", "seat0", 1000u, "user", TRUE));
  }

  void TearDown() override {
    // Goes from the dependent to what it depends on: the mock, then the client connection, then
    // the bus daemon.
    logind_.stop();
    bus_.reset();
    bus_daemon_.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::unsetenv("XDG_SESSION_ID");
    std::error_code ec;
    // `dir_` is empty after a skip. The error_code overload reports a failed removal without
    // throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void start_logind() {
    logind_.pid = start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", "-l", log_.string()},
                        {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    ASSERT_GT(logind_.pid, 0);
    // The spawn returns long before Python has claimed the bus name, and a call made in between
    // would fail, so this polls for an owner.
    ASSERT_TRUE(eventually([&] { return has_owner(); }, std::chrono::seconds(30))) << "logind mock did not start";
  }

  bool has_owner() {
    // Asks the bus daemon, not logind, so a name without an owner is an ordinary false reply. A
    // failed call leaves `owned` at FALSE and the poll goes on.
    rt::GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

  void call(const char* path, const char* interface, const char* method, GVariant* args) {
    GError* raw = nullptr;
    // The call takes over the floating `args`, so callers pass a fresh g_variant_new and free
    // nothing. The null reply type accepts any signature.
    rt::GVariantPtr reply(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.login1", path, interface,
                                                      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                      nullptr, &raw));
    rt::GErrorPtr err(raw);
    ASSERT_TRUE(reply) << method << ": " << (err ? err->message : "?");
  }
  void set_locked(bool locked) {
    call(kSession, "org.freedesktop.login1.Session", "SetLockedHint", g_variant_new("(b)", locked));
  }

  // Lines of the mock's call log that begin with `prefix` (after the time).
  size_t logged(const std::string& prefix) {
    std::ifstream in(log_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      // For "12.5 Get /a" the space is at 4 and the comparison starts at 5. Lines without a space
      // are not counted, and a log that does not exist yet gives 0.
      auto space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }

  fs::path dir_, log_;
  std::string address_;
  // Members are destroyed in reverse order, so even without TearDown the connection goes first,
  // then the mock, then the daemon.
  Child bus_daemon_, logind_;
  rt::GRef<GDBusConnection> bus_;
};

}  // namespace

TEST_F(LogindMock, FollowsTheLockedHintFromLogindsSignals) {
  SessionLock lock;
  EXPECT_FALSE(lock.locked());
  set_locked(true);
  // The hint reaches the lock asynchronously, so each change is polled for and not expected at
  // once.
  EXPECT_TRUE(eventually([&] { return lock.locked(); }));
  set_locked(false);
  EXPECT_TRUE(eventually([&] { return !lock.locked(); }));

  // The session's tick asks every second; not one answer waits on the bus.
  const std::string asked = std::string("Get ") + kSession + " org.freedesktop.login1.Session.LockedHint";
  // Only the difference counts, because the lock may have read the property before this point.
  const size_t before = logged(asked);
  for (int i = 0; i < 100; ++i) (void)lock.locked();
  EXPECT_EQ(logged(asked) - before, 0u) << "bus calls for 100 answers";

  // logind leaving the bus takes the lock with it.
  set_locked(true);
  // Has to hold before the mock is stopped; otherwise the last check would pass on a lock that was
  // never seen as locked.
  ASSERT_TRUE(eventually([&] { return lock.locked(); }));
  logind_.stop();
  EXPECT_TRUE(eventually([&] { return !lock.locked(); }));
}

// Uses no fixture, so it also runs where dbus-daemon or dbusmock is not installed.
TEST(SessionLock, WithoutASystemBusNeverLocked) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vxr-no-bus", 1);
  {
    // The inner scope destroys the lock while the unreachable address is still set.
    SessionLock lock;
    EXPECT_FALSE(lock.locked());
  }  // stops while it waits to try again
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
