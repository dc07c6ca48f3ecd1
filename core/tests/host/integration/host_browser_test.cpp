// A whole host against a real browser viewer: the host controller with the
// real signalling client, the session engine on the GStreamer stack and the
// X11 platform on a private Xvfb; headless chromium runs the product's viewer
// page (HostViewerPage), read through its DOM, or, for what only the wire
// shows (keyframe requests, raw stats and routes, forged offers),
// tests/viewer/session.html; both talk to the host only through the
// loopback signalling server and WebRTC, as a viewer does. One Xvfb, one
// browser and one signalling server serve every test; each test starts its
// own host. Everything runs in a network namespace that has only loopback.
#include "browser_viewer.h"
#include "core.h"
#include "crypto.h"
#include "eventually.h"
#include "host/host.h"
#include "log_capture.h"
#include "pake.h"
#include "platform/x11/platform_x11.h"
#include "session/engine.h"
#include "signal_server.h"
#include "temp_dir.h"
#include "turn_server.h"
#include "ws_test_client.h"
#include "webrtc/webrtc.h"
#include "x_clipboard.h"
#include "xvfb.h"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <malloc.h>
#include <map>
#include <mutex>
#include <thread>

// Last: Xlib's macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Bool
#undef Status
#undef None
#undef CurrentTime
#undef Success
#undef Always

namespace {

namespace core = vxr::core;
namespace host = vxr::core::host;
namespace rt = vxr::core::runtime;
using vxr::test::eventually;
using nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr core::proto::Perm kAccepted{true, true, true, true, false, false, false, false};
constexpr const char* kPassword = "haslo nienadzorowane";

// Enters the namespace before any thread exists (GoogleTest runs global
// environments first).
class LoopbackNetns : public testing::Environment {
 public:
  void SetUp() override {
    if (auto r = vxr::test::enter_loopback_netns(); !r) error = r.error();
  }
  std::string error;
};
LoopbackNetns* const kNetns =
    static_cast<LoopbackNetns*>(testing::AddGlobalTestEnvironment(new LoopbackNetns));

// The test's own X connection: draws on the root window (what the host
// captures) and reads the pointer and keyboard back.
class TestScreen {
 public:
  explicit TestScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~TestScreen() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    std::lock_guard lock(mutex_);
    const Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, root, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  struct Pointer {
    int x = -1, y = -1;
    unsigned mask = 0;
  };
  Pointer pointer() {
    std::lock_guard lock(mutex_);
    Window root, child;
    int wx, wy;
    Pointer p;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  }
  bool key_down(KeySym sym) {
    std::lock_guard lock(mutex_);
    char keys[32];
    XQueryKeymap(dpy_, keys);
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  std::mutex mutex_;
  Display* dpy_;
};

// Keeps the screen changing (the capture only delivers damaged frames): a
// small square that walks along the bottom edge, away from what tests look at.
class Animator {
 public:
  explicit Animator(TestScreen& screen) : thread_([this, &screen] {
    for (int i = 0; !stop_; ++i) {
      const int x = (i * 16) % (kWidth - 32);
      screen.fill(0, kHeight - 40, kWidth, 40, 0x202020);
      screen.fill(x, kHeight - 36, 32, 32, 0xffffff);
      std::this_thread::sleep_for(40ms);
    }
  }) {}
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string& password_hash() {
  static const std::string phc = [] {
    vxr::crypto::init();
    return vxr::crypto::pake::hash_password(kPassword).value();
  }();
  return phc;
}

class HostBrowser : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kNetns->error.empty()) return;
    data_ = new vxr::test::TempDir();
    core::set_data_dir(data_->path());
    xvfb_ = new vxr::test::Xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    screen_ = new TestScreen(xvfb_->display());
    ASSERT_TRUE(screen_->ok());
    animator_ = new Animator(*screen_);
    auto stack = core::webrtc::Stack::create();
    ASSERT_TRUE(stack) << stack.error().text;
    stack_ = *stack;
    server_ = vxr::test::SignalServer::start().release();
    auto viewer = vxr::test::BrowserViewer::launch(60s, "session.html");
    ASSERT_TRUE(viewer) << viewer.error();
    viewer_ = viewer->release();
  }
  static void TearDownTestSuite() {
    delete viewer_;
    delete server_;
    stack_.reset();
    delete animator_;
    delete screen_;
    delete xvfb_;
    delete data_;
  }

  void SetUp() override {
    if (!kNetns->error.empty()) GTEST_SKIP() << "needs a private network namespace: " << kNetns->error;
    ASSERT_TRUE(viewer_ && server_ && stack_);
    auto reloaded = viewer_->reload();
    ASSERT_TRUE(reloaded) << reloaded.error();
    // The page's own load is the event; the limit only stops a hang (a reload
    // took over 10 s at a load of 15 beside the other suites).
    ASSERT_TRUE(viewer_->wait_for("window.vxr && document.readyState === 'complete'", 60s));
    vxr::test::clear_log();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (viewer_) (void)viewer_->eval("vxr.close()");
    if (started_) {
      handle_.send(host::cmd::Shutdown{});
      EXPECT_TRUE(eventually([&] { return drain(), events_.finished(); }, 10s)) << "the host did not end";
    }
    handle_ = {};
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_->join();
  }

  // Starts a host on the test's display; waits for its registration.
  void start(std::optional<std::string> password_hash = std::nullopt, bool force_relay = false) {
    clipboard_ = vxr::test::XClipboard::open(xvfb_->display());
    ASSERT_TRUE(clipboard_);
    auto engine = std::make_shared<core::session::Engine>();
    engine->stack = stack_;
    engine->executor = io_.get_executor();
    engine->pool = pool_;
    engine->local_addresses = {"127.0.0.1"};
    engine_ = engine;

    host::HostHooks hooks;
    hooks.make_platform = [display = xvfb_->display(), clip = clipboard_]() -> core::platform::PlatformPtr {
      auto made = core::platform_x11::create(display, {clip});
      return made ? *made : nullptr;
    };
    hooks.spawn_session = core::session::spawner(engine);
    hooks.remote_input = remote_input_;
    host::HostConfig config;
    config.signal_url = server_->url();
    config.device_key = "host-key";
    config.name = "Xvfb host";
    config.unattended_password_hash = std::move(password_hash);
    config.force_relay = force_relay;
    auto [tx, rx] = rt::make_queue<host::HostEvent>();
    events_ = std::move(rx);
    handle_ = host::start_host(io_.get_executor(), std::move(config), std::move(tx), std::move(hooks));
    started_ = true;
    auto registered = wait_event<host::event::Registered>(15s);
    ASSERT_TRUE(registered) << "the host did not register";
    host_id_ = registered->id;
  }

  // The page connects as viewer `id` (with a password when given).
  void connect(const std::string& id, std::optional<std::string> password = std::nullopt,
               json extra = json::object()) {
    json o = {{"url", server_->url()}, {"target", host_id_}, {"id", id}, {"name", "Browser " + id}};
    if (password) o["password"] = *password;
    o.update(extra);
    ASSERT_TRUE(viewer_->eval("vxr.connect(" + o.dump() + ")"));
  }

  // Connects as a viewer the host does not know and accepts it through the
  // handle once the page waits; returns the session id.
  std::string connect_and_accept(const std::string& id) {
    connect(id);
    auto incoming = wait_event<host::event::IncomingRequest>(20s);
    EXPECT_TRUE(incoming) << "no incoming request" << page();
    if (!incoming) return {};
    EXPECT_TRUE(viewer_->wait_for("vxr.state.phase === 'waiting'", 20s)) << page();
    handle_.accept(incoming->session, kAccepted);
    EXPECT_TRUE(viewer_->wait_for("vxr.state.phase === 'connected'", 20s)) << page();
    return incoming->session;
  }

  void drain() {
    while (auto e = events_.try_recv()) seen_.push_back(std::move(*e));
  }

  // The signalling server goes and comes back on its port, numbering its
  // sessions afresh.
  static void restart_server() {
    const uint16_t port = server_->port();
    delete server_;
    server_ = nullptr;
    vxr::test::SignalServer::Options o;
    o.port = port;
    server_ = vxr::test::SignalServer::start(o).release();
  }
  // The first event of type T not yet taken by an earlier wait.
  template <class T>
  std::optional<T> wait_event(std::chrono::milliseconds timeout) {
    std::optional<T> found;
    eventually(
        [&] {
          drain();
          for (; taken_[typeid(T).name()] < seen_.size(); ++taken_[typeid(T).name()]) {
            if (auto* e = std::get_if<T>(&seen_[taken_[typeid(T).name()]])) {
              found = *e;
              ++taken_[typeid(T).name()];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  json eval(const std::string& expr) {
    auto r = viewer_->eval(expr);
    EXPECT_TRUE(r) << expr << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  double number(const std::string& expr) {
    auto r = eval(expr);
    return r.is_number() ? r.get<double>() : -1;
  }

  // What the page saw, for failure messages.
  std::string page() {
    auto s = viewer_->eval(
        "({phase: vxr.state.phase, reason: vxr.state.reason, sigOk: vxr.state.sigOk, pc: vxr.state.pcState, "
        "frames: vxr.state.frames, server: vxr.state.server, msgs: vxr.state.msgs.map(m => m.t), "
        "errors: vxr.state.errors, pake: vxr.state.pake})");
    std::string logs;
    for (const auto& l : vxr::test::log_lines()) logs += "\n  " + l.target + ": " + l.message;
    return "\npage: " + (s ? s->dump() : s.error()) + logs;
  }

  // Whether the decoded picture at (fx, fy) is within 48 of `rgb` per channel.
  bool shows(double fx, double fy, unsigned long rgb) {
    auto p = eval("vxr.pixel(" + std::to_string(fx) + ", " + std::to_string(fy) + ")");
    if (!p.is_object()) return false;
    auto near = [](int a, int b) { return std::abs(a - b) <= 48; };
    return near(p["r"], int(rgb >> 16 & 0xff)) && near(p["g"], int(rgb >> 8 & 0xff)) &&
           near(p["b"], int(rgb & 0xff));
  }

  static inline vxr::test::TempDir* data_ = nullptr;
  static inline vxr::test::Xvfb* xvfb_ = nullptr;
  static inline TestScreen* screen_ = nullptr;
  static inline Animator* animator_ = nullptr;
  static inline std::shared_ptr<core::webrtc::Stack> stack_;
  static inline vxr::test::SignalServer* server_ = nullptr;
  static inline vxr::test::BrowserViewer* viewer_ = nullptr;

  core::asio::io_context io_;
  core::asio::executor_work_guard<core::asio::io_context::executor_type> work_ =
      core::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<rt::BlockingPool> pool_ = std::make_shared<rt::BlockingPool>(2);
  std::shared_ptr<const core::session::Engine> engine_;
  std::shared_ptr<vxr::test::XClipboard> clipboard_;
  std::shared_ptr<host::RemoteInputStamp> remote_input_ = std::make_shared<host::RemoteInputStamp>();
  host::HostHandle handle_;
  bool started_ = false;
  std::string host_id_;
  rt::Receiver<host::HostEvent> events_;
  std::vector<host::HostEvent> seen_;
  std::map<std::string, size_t> taken_;
};

TEST_F(HostBrowser, AcceptedViewerGetsSignedAnswerAndTheScreen) {
  start();
  connect("900000001", std::nullopt, {{"extraChannels", {"chat"}}});
  // An unknown viewer waits for the local user.
  auto incoming = wait_event<host::event::IncomingRequest>(20s);
  ASSERT_TRUE(incoming) << page();
  EXPECT_EQ(incoming->from_id, "900000001");
  EXPECT_EQ(incoming->from_name, "Browser 900000001");
  ASSERT_TRUE(viewer_->wait_for("vxr.state.phase === 'waiting'", 20s)) << page();
  EXPECT_EQ(eval("vxr.of('auth_ok').length"), 0);
  // The answer's attestation was made with the key the server announced.
  EXPECT_EQ(eval("vxr.state.sigOk"), true) << page();

  screen_->fill(0, 0, kWidth, kHeight - 40, 0xd02828);
  handle_.accept(incoming->session, kAccepted);
  ASSERT_TRUE(viewer_->wait_for("vxr.state.phase === 'connected'", 20s)) << page();
  auto started = wait_event<host::event::SessionStarted>(5s);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->session, incoming->session);
  auto ok = eval("vxr.of('auth_ok')[0]");
  EXPECT_EQ(ok["perm"]["input"], true);
  EXPECT_EQ(ok["perm"]["audio"], false);
  ASSERT_TRUE(ok["screens"].is_array() && ok["screens"].size() == 1) << ok.dump();
  EXPECT_EQ(ok["screens"][0]["w"], kWidth);
  EXPECT_EQ(ok["screens"][0]["h"], kHeight);
  EXPECT_FALSE(ok.contains("pake_confirm"));
  // Channels other than "control" and "clip-bin" are closed by the host.
  EXPECT_TRUE(viewer_->wait_for("vxr.state.open.chat === false", 10s)) << page();
  EXPECT_EQ(eval("vxr.state.open['clip-bin']"), true);

  // Video: frames keep being decoded and show what is on the X screen.
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 0", 20s)) << page();
  const double first = number("vxr.state.frames");
  EXPECT_TRUE(viewer_->wait_for("vxr.state.frames > " + std::to_string(first + 10), 20s)) << page();
  EXPECT_TRUE(eventually([&] { return shows(0.5, 0.4, 0xd02828); }, 10s)) << eval("vxr.pixel(0.5, 0.4)");
  screen_->fill(kWidth / 4, kHeight / 4, kWidth / 2, kHeight / 4, 0x28c040);
  EXPECT_TRUE(eventually([&] { return shows(0.5, 0.35, 0x28c040); }, 10s)) << eval("vxr.pixel(0.5, 0.35)");
  EXPECT_TRUE(shows(0.1, 0.1, 0xd02828)) << eval("vxr.pixel(0.1, 0.1)");
  std::printf("offer -> first decoded frame through the host: %.0f ms\n",
              number("vxr.state.firstFrameAt - vxr.state.offerAt"));
}


TEST_F(HostBrowser, RefusedViewersGetNoSession) {
  struct Case {
    const char* name;
    json options;        // of the page's connect
    bool user_rejects;   // the local user is asked and says no
    const char* phase;   // where the page ends
    const char* reason;  // its reason
    const char* ended;   // the host's end reason
  };
  const Case cases[] = {
      {"rejected by the user", json::object(), true, "denied", "rejected", "rejected"},
      // An offer whose attestation is not made with the registered key is
      // never answered.
      {"forged offer", {{"sign", "forged"}}, false, "error", "ice", "failed"},
  };
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (n > 0) {
      ASSERT_TRUE(viewer_->reload());
      ASSERT_TRUE(viewer_->wait_for("window.vxr && document.readyState === 'complete'", 60s));
    }
    connect("90000001" + std::to_string(n++), std::nullopt, c.options);
    if (c.user_rejects) {
      auto incoming = wait_event<host::event::IncomingRequest>(20s);
      ASSERT_TRUE(incoming) << page();
      ASSERT_TRUE(viewer_->wait_for("vxr.state.phase === 'waiting'", 20s)) << page();
      handle_.reject(incoming->session);
    }
    ASSERT_TRUE(viewer_->wait_for("vxr.state.phase === " + json(c.phase).dump(), 20s)) << page();
    if (c.user_rejects) {
      // The refusal reaches the viewer before the bye that ends it.
      EXPECT_EQ(eval("vxr.of('auth_denied').length"), 1) << page();
      EXPECT_EQ(eval("vxr.state.reason"), c.reason) << page();
      EXPECT_TRUE(viewer_->wait_for("vxr.state.bye === 'rejected'", 10s)) << page();
    } else {
      EXPECT_EQ(eval("vxr.state.reason"), c.reason) << page();
      EXPECT_EQ(eval("vxr.state.bye"), "failed");
    }
    EXPECT_EQ(eval("vxr.of('auth_ok').length"), 0);
    auto ended = wait_event<host::event::SessionEnded>(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, c.ended);
    if (!c.user_rejects) {
      EXPECT_EQ(eval("vxr.state.sigOk"), nullptr) << "the forged offer was answered";
    }
  }
}

TEST_F(HostBrowser, InputFromThePageDrivesTheXPointerAndKeys) {
  start();
  ASSERT_FALSE(connect_and_accept("900000002").empty());
  auto send = [&](const json& m) { ASSERT_EQ(eval("vxr.send(" + m.dump() + ")"), true); };

  send({{"t", "mm"}, {"x", 0.25}, {"y", 0.75}});
  EXPECT_TRUE(eventually([&] {
    auto p = screen_->pointer();
    return std::abs(p.x - kWidth / 4) <= 1 && std::abs(p.y - kHeight * 3 / 4) <= 1;
  }, 10s)) << "pointer at " << screen_->pointer().x << "," << screen_->pointer().y;
  EXPECT_TRUE(remote_input_->within(60'000));

  struct Button {
    int b;
    unsigned mask;
  };
  for (const Button& c : {Button{0, Button1Mask}, Button{1, Button2Mask}, Button{2, Button3Mask}}) {
    SCOPED_TRACE(c.b);
    send({{"t", "mb"}, {"b", c.b}, {"d", true}});
    EXPECT_TRUE(eventually([&] { return (screen_->pointer().mask & c.mask) != 0; }, 10s));
    send({{"t", "mb"}, {"b", c.b}, {"d", false}});
    EXPECT_TRUE(eventually([&] { return (screen_->pointer().mask & c.mask) == 0; }, 10s));
  }
  send({{"t", "kd"}, {"code", "KeyA"}, {"mods", json::array()}});
  EXPECT_TRUE(eventually([&] { return screen_->key_down(XK_a); }, 10s));
  send({{"t", "ku"}, {"code", "KeyA"}, {"mods", json::array()}});
  EXPECT_TRUE(eventually([&] { return !screen_->key_down(XK_a); }, 10s));

  // A viewer that vanishes while holding a button and a key leaves neither
  // pressed on this screen.
  send({{"t", "mb"}, {"b", 0}, {"d", true}});
  send({{"t", "kd"}, {"code", "KeyZ"}, {"mods", json::array()}});
  ASSERT_TRUE(eventually([&] { return (screen_->pointer().mask & Button1Mask) && screen_->key_down(XK_z); }, 10s));
  ASSERT_EQ(eval("vxr.close()"), true);
  EXPECT_TRUE(eventually([&] { return !(screen_->pointer().mask & Button1Mask) && !screen_->key_down(XK_z); }, 20s))
      << "still held after the viewer went away";
}

TEST_F(HostBrowser, PictureLossRequestOfThePageBringsAKeyframe) {
  start();
  ASSERT_FALSE(connect_and_accept("900000003").empty());
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 5", 20s)) << page();
  auto before = eval("vxr.inbound()");
  ASSERT_GE(before["keyFramesDecoded"].get<double>(), 1);
  // The encoder makes keyframes only when asked, so a new one answers the request.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double keyframes = number("vxr.inbound().then(s => s.keyFramesDecoded)");
    const double plis = number("vxr.inbound().then(s => s.pliCount + s.firCount)");
    auto asked = eval("vxr.requestKeyframe()");
    ASSERT_EQ(asked["ok"], true) << asked.dump();
    EXPECT_TRUE(viewer_->wait_for("vxr.inbound().then(s => s.pliCount + s.firCount > " + std::to_string(plis) + ")", 10s));
    EXPECT_TRUE(viewer_->wait_for("vxr.inbound().then(s => s.keyFramesDecoded > " + std::to_string(keyframes) + ")", 10s))
        << eval("vxr.inbound()").dump();
  }
}

TEST_F(HostBrowser, ByeEndsTheSessionWithASummary) {
  start();
  const std::string session = connect_and_accept("900000005");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 0", 20s)) << page();
  ASSERT_EQ(eval("vxr.bye()"), true);
  auto summary = wait_event<host::event::SessionSummary>(15s);
  ASSERT_TRUE(summary) << page();
  EXPECT_EQ(summary->session, session);
  EXPECT_EQ(summary->summary["t"], "session_summary");
  EXPECT_EQ(summary->summary["session"], session) << summary->summary.dump();
  auto ended = wait_event<host::event::SessionEnded>(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session, session);
  EXPECT_EQ(ended->reason, "closed");
  // The viewer gets its copy before the connection goes.
  EXPECT_TRUE(viewer_->wait_for("vxr.of('session_summary').length === 1", 15s)) << page();
  EXPECT_EQ(eval("vxr.of('session_summary')[0].session"), session);
  // The host closes its end of the connection after the summary.
  EXPECT_TRUE(viewer_->wait_for("vxr.state.pcState !== 'connected'", 20s)) << page();
}

// A viewer that closes its "control" channel has left: the host ends the
// session as "closed" at once, with its summary, and says bye (the
// connection itself would have stayed up).
TEST_F(HostBrowser, ClosingTheControlChannelEndsTheSession) {
  start();
  const std::string session = connect_and_accept("900000007");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 0", 20s)) << page();
  ASSERT_EQ(eval("vxr.closeControl()"), true);
  auto ended = wait_event<host::event::SessionEnded>(15s);
  ASSERT_TRUE(ended) << page();
  EXPECT_EQ(ended->session, session);
  EXPECT_EQ(ended->reason, "closed");
  auto summary = wait_event<host::event::SessionSummary>(10s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->session, session);
  EXPECT_TRUE(viewer_->wait_for("vxr.state.bye === 'closed'", 15s)) << page();
}

// A session the host ends reaches the viewer with its summary before the
// bye: the page, as a viewer does, ends at the bye and would miss a summary
// that came later.
TEST_F(HostBrowser, TheHostsEndGivesTheViewerItsSummaryBeforeTheBye) {
  start();
  const std::string session = connect_and_accept("900000008");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 0", 20s)) << page();
  handle_.end(session);
  ASSERT_TRUE(viewer_->wait_for("vxr.state.bye === 'closed'", 15s)) << page();
  EXPECT_EQ(eval("vxr.of('session_summary').length"), 1) << page();
  EXPECT_EQ(eval("vxr.of('session_summary')[0].session"), session);
}

// A restarted signalling server numbers its sessions from "sess-1" again,
// so a second viewer's request can carry the id of the session that runs:
// the newcomer is refused at once, and nothing it says under the id (its
// offer, its Disconnect, as a server still relaying them would bring them)
// touches the first viewer's session, which goes on.
TEST_F(HostBrowser, ASessionIdReusedByARestartedServerIsNotAnotherViewersToUse) {
  restart_server();
  start();
  const std::string first = connect_and_accept("900000021");
  ASSERT_EQ(first, "sess-1") << page();
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 0", 20s)) << page();

  restart_server();
  ASSERT_TRUE(wait_event<host::event::Registered>(30s)) << "the host did not register again";
  auto second = vxr::test::WsTestClient::connect(server_->url());
  second->send(json{{"t", "register_viewer"}, {"v", 1}, {"id", "900000022"}, {"key", "k2"},
                    {"name", "Second viewer"}, {"app", "0.1.12"}, {"os", "web"}}.dump());
  ASSERT_TRUE(second->recv_type("registered_viewer", 10s));
  second->send(json{{"t", "connect"}, {"target", host_id_}}.dump());
  auto connecting = second->recv_type("connecting", 10s);
  ASSERT_TRUE(connecting);
  ASSERT_EQ(json::parse(*connecting)["session"], first);
  second->send(json{{"t", "signal"}, {"session", first},
                    {"data", {{"sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}}}.dump());
  // A reason at once, not a window left setting up the connection.
  auto refused = second->recv_type("bye", 15s);
  ASSERT_TRUE(refused) << "the second viewer heard nothing";
  EXPECT_EQ(json::parse(*refused)["session"], first);
  EXPECT_EQ(json::parse(*refused)["reason"], "rejected");

  // The newcomer's Disconnect under the id, then a marker the host answers
  // after it.
  auto host_conn = server_->host_connection(host_id_);
  ASSERT_TRUE(host_conn);
  server_->send_text(*host_conn, json{{"t", "bye"}, {"session", first}, {"reason", "closed"}}.dump());
  server_->send_text(*host_conn, R"({"t":"update_available","version":"9.9.9"})");
  ASSERT_TRUE(wait_event<host::event::UpdateAvailable>(10s));
  for (const auto& e : seen_) {
    if (auto* ended = std::get_if<host::event::SessionEnded>(&e)) ADD_FAILURE() << "ended: " << ended->session;
  }
  const double frames = number("vxr.state.frames");
  EXPECT_TRUE(viewer_->wait_for("vxr.state.frames > " + std::to_string(frames + 10), 20s)) << page();
  ASSERT_EQ(eval("vxr.send({t: 'chat', text: 'still here'})"), true);
  auto chat = wait_event<host::event::Chat>(10s);
  ASSERT_TRUE(chat) << page();
  EXPECT_EQ(chat->session, first);
  EXPECT_EQ(eval("vxr.state.phase"), "connected");
}

// 100,000 pointer moves as fast as the page can send them, then a move to a
// known place and a chat: the chat reaches the host, and the pointer ends
// where the last move put it. (What it costs in time and memory is printed.)
TEST_F(HostBrowser, AFloodOfPointerMovesLetsTheChatBehindItThrough) {
  start();
  ASSERT_FALSE(connect_and_accept("900000023").empty());
  auto rss_kb = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0L;
  };
  auto heap_kb = [] {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  };
  const long before = rss_kb();
  const long heap_before = heap_kb();
  const double send_ms = number(
      "(() => { const t0 = performance.now();"
      " for (let i = 0; i < 100000; i++) vxr.send({t: 'mm', x: (i % 1000) / 1000, y: 0.5});"
      " vxr.send({t: 'mm', x: 0.25, y: 0.75}); vxr.send({t: 'chat', text: 'after the flood'});"
      " return performance.now() - t0; })()");
  const auto sent = Steady::now();
  auto chat = wait_event<host::event::Chat>(30s);
  ASSERT_TRUE(chat) << "no chat after the flood" << page();
  const auto chat_ms = std::chrono::duration<double, std::milli>(Steady::now() - sent).count();
  EXPECT_EQ(chat->text, "after the flood");
  EXPECT_TRUE(eventually([&] {
    auto p = screen_->pointer();
    return std::abs(p.x - kWidth / 4) <= 1 && std::abs(p.y - kHeight * 3 / 4) <= 1;
  }, 20s)) << "pointer at " << screen_->pointer().x << "," << screen_->pointer().y;
  std::printf("100,000 moves sent in %.0f ms; the chat behind them reached the host %.0f ms later; "
              "host process: RSS %+ld kB, heap in use %+ld kB\n",
              send_ms, chat_ms, rss_kb() - before, heap_kb() - heap_before);
}

// A page that sends past the size the host's answer announces: Chromium
// sends such a message whole, and the host's SCTP receiver hands it up in
// pieces that nothing marks as pieces. No piece is acted on, whatever its
// tail says (blanks ending in a chat), while a chat of exactly the limit
// arrives whole, and a chat after each oversized message arrives as sent.
TEST_F(HostBrowser, NoPieceOfAnOversizedMessageIsActedOn) {
  start();
  connect("900000024", std::nullopt, {{"ignoreLimit", true}});
  auto incoming = wait_event<host::event::IncomingRequest>(20s);
  ASSERT_TRUE(incoming) << page();
  ASSERT_TRUE(viewer_->wait_for("vxr.state.phase === 'waiting'", 20s)) << page();
  handle_.accept(incoming->session, kAccepted);
  ASSERT_TRUE(viewer_->wait_for("vxr.state.phase === 'connected'", 20s)) << page();

  ASSERT_EQ(eval("(() => { const head = '{\"t\":\"chat\",\"text\":\"', tail = '\"}';"
                 " const m = head + 'a'.repeat(65536 - head.length - tail.length) + tail;"
                 " return vxr.sendRaw(m) && m.length; })()"), 65536);
  auto whole = wait_event<host::event::Chat>(10s);
  ASSERT_TRUE(whole) << page();
  EXPECT_EQ(whole->text, std::string(65536 - 22, 'a'));

  for (int size : {70000, 140000, 262144}) {
    SCOPED_TRACE(size);
    const std::string n = std::to_string(size);
    ASSERT_EQ(eval("(() => { const body = '{\"t\":\"chat\",\"text\":\"tail " + n + "\"}';"
                   " const m = ' '.repeat(" + n + " - body.length) + body; return vxr.sendRaw(m) && m.length; })()"), size);
    ASSERT_EQ(eval("vxr.send({t: 'chat', text: 'after " + n + "'})"), true);
    auto chat = wait_event<host::event::Chat>(10s);
    ASSERT_TRUE(chat) << page();
    EXPECT_EQ(chat->text, "after " + n);
  }
  EXPECT_EQ(eval("vxr.state.phase"), "connected");
}

TEST_F(HostBrowser, StatsEverySecondAndTheRouteInTheSummary) {
  start();
  ASSERT_FALSE(connect_and_accept("900000006").empty());
  ASSERT_TRUE(viewer_->wait_for("vxr.of('stats').length >= 4", 20s)) << page();
  auto times = eval(
      "vxr.state.msgs.map((m, i) => [m.t, vxr.state.msgTimes[i]]).filter(e => e[0] === 'stats').map(e => e[1])");
  ASSERT_GE(times.size(), 4u);
  const double mean = (times[times.size() - 1].get<double>() - times[times.size() - 4].get<double>()) / 3;
  EXPECT_GT(mean, 500);
  EXPECT_LT(mean, 2000);
  auto stats = eval("vxr.of('stats').at(-1)");
  EXPECT_GT(stats["w"].get<double>(), 0) << stats.dump();
  EXPECT_LE(stats["w"].get<double>(), kWidth);
  EXPECT_GT(stats["h"].get<double>(), 0);
  EXPECT_TRUE(stats["fps"].is_number());
  EXPECT_EQ(stats["codec"].get<std::string>().rfind("H264", 0), 0u) << stats.dump();

  ASSERT_EQ(eval("vxr.bye()"), true);
  auto summary = wait_event<host::event::SessionSummary>(15s);
  ASSERT_TRUE(summary) << page();
  const json route = summary->summary["route"];
  ASSERT_TRUE(route.is_object()) << route.dump();
  EXPECT_EQ(route["relay"], false);
  EXPECT_EQ(route["local"]["type"], "host") << route.dump();
  EXPECT_EQ(route["local"]["protocol"], "udp");
  EXPECT_TRUE(route["remote"].is_object()) << route.dump();
}

}  // namespace

// The product's own viewer page, bundled as the application has it, in the
// same browser and in plain-browser mode: its browser host hands it the
// loopback server and a viewer ID from vxr.dev.config. The results are read
// from its DOM, its pins and the host's side.
class HostViewerPage : public HostBrowser {
 protected:
  void TearDown() override {
    // back to the test page, which the next test reloads (again when a
    // navigation of the page itself, such as Disconnect's, overtook ours:
    // that loses ours at once, so the first retry comes soon; the longer
    // waits after it are for a slow load)
    for (auto wait : {1s, 2s, 5s, 5s}) {
      (void)viewer_->eval("(setTimeout(() => { location.href = '" + origin_ + "/session.html'; }, 0), true)");
      if (viewer_->wait_for("location.pathname === '/session.html' && window.vxr && document.readyState === 'complete'", wait)) break;
    }
    HostBrowser::TearDown();
    if (server_) server_->set_turn(std::nullopt);
  }

  // `settings` are merged into the page's stored configuration.
  void open_page(const std::string& id, const json& settings = json::object()) {
    origin_ = eval("location.origin").get<std::string>();
    json cfg = {{"device_id", id}, {"key", "dev-" + id}, {"name", "Page " + id}, {"signal_url", server_->url()}};
    cfg.update(settings);
    eval("(localStorage.clear(), localStorage.setItem('vxr.dev.config', " + json(cfg.dump()).dump() +
         "), setTimeout(() => { location.href = '/page/viewer.html?target=" + host_id_ + "'; }, 0), true)");
    ASSERT_TRUE(viewer_->wait_for("location.pathname === '/page/viewer.html' && document.readyState === 'complete'", 15s));
  }

  std::string text(const std::string& id) {
    auto r = viewer_->eval("document.getElementById('" + id + "')?.textContent ?? ''");
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }
  bool state_is(const std::string& shown, std::chrono::milliseconds timeout = 20s) {
    return viewer_->wait_for("document.getElementById('tb-state').textContent === " + json(shown).dump(), timeout);
  }
  std::string origin_;
  std::string why() { return "\nstate: " + text("tb-state") + ", overlay: " + text("ov-title") + " / " + text("ov-text"); }

  std::string accept_page(const std::string& id, const json& settings = json::object()) {
    open_page(id, settings);
    auto incoming = wait_event<host::event::IncomingRequest>(20s);
    EXPECT_TRUE(incoming) << why();
    if (!incoming) return {};
    EXPECT_EQ(incoming->from_id, id);
    EXPECT_TRUE(state_is("Waiting for approval")) << why();
    handle_.accept(incoming->session, kAccepted);
    EXPECT_TRUE(state_is("Connected")) << why();
    return incoming->session;
  }

  // The text messages of the page's newest connection on its "control"
  // channel, as the browser carried them `way` ("in" or "out"), parsed;
  // only those of type `t` when given.
  json control(const std::string& way, const std::string& t = {}) {
    return eval("(window.vxrPeers?.at(-1)?.vxrChannels?.control?." + way + " ?? []).map((m) => JSON.parse(m))" +
                (t.empty() ? std::string() : ".filter((m) => m.t === " + json(t).dump() + ")"));
  }
  // The user types `password` into the page's password form and sends it.
  void type_password(const std::string& password) {
    ASSERT_EQ(eval("(document.getElementById('pw').value = " + json(password).dump() +
                   ", document.getElementById('pw-form').requestSubmit(), true)"), true);
  }
  bool shown(const std::string& id) {
    return eval("!document.getElementById('" + id + "').hidden") == true;
  }
  // Whether the page's picture at (fx, fy), fractions of its size, is within
  // 48 of `rgb` per channel.
  bool picture_shows(double fx, double fy, unsigned long rgb) {
    auto p = eval("(() => { const v = document.getElementById('video'); if (!v.videoWidth) return null;"
                  " const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;"
                  " const g = c.getContext('2d', { willReadFrequently: true }); g.drawImage(v, 0, 0);"
                  " const d = g.getImageData(Math.floor(" + std::to_string(fx) + " * c.width), Math.floor(" +
                  std::to_string(fy) + " * c.height), 1, 1).data; return [d[0], d[1], d[2]]; })()");
    if (!p.is_array()) return false;
    auto near = [](int a, int b) { return std::abs(a - b) <= 48; };
    return near(p[0], int(rgb >> 16 & 0xff)) && near(p[1], int(rgb >> 8 & 0xff)) && near(p[2], int(rgb & 0xff));
  }
  // The page again, with what it stored (pins, configuration) kept; once the
  // page's own navigation away (Disconnect's) is over, which would else
  // overtake this one.
  void reopen_page() {
    ASSERT_TRUE(viewer_->wait_for("location.pathname !== '/page/viewer.html' && document.readyState === 'complete'", 15s));
    (void)viewer_->eval("(setTimeout(() => { location.href = '" + origin_ + "/page/viewer.html?target=" + host_id_ + "'; }, 0), true)");
    ASSERT_TRUE(viewer_->wait_for("location.pathname === '/page/viewer.html' && document.readyState === 'complete'", 15s));
  }

  // The browser's own view of the page's connection: the selected pair's
  // candidates and the frames decoded so far.
  json browser_route() {
    return eval(
        "(async () => { const pc = window.vxrPeers.at(-1); if (!pc) return null; const r = await pc.getStats();"
        " let pair = null, frames = 0;"
        " r.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = r.get(s.selectedCandidatePairId);"
        "   if (s.type === 'inbound-rtp' && s.kind === 'video') frames = s.framesDecoded ?? 0; });"
        " const c = (id) => { const x = id && r.get(id); return x ? { type: x.candidateType, protocol: x.protocol,"
        "   relayProtocol: x.relayProtocol ?? null } : null; };"
        " return { local: c(pair?.localCandidateId), remote: c(pair?.remoteCandidateId), frames }; })()");
  }

  // How a relayed session is set up and what it must come out as.
  struct Relay {
    bool udp_listener;                    // the TURN server takes UDP from clients
    std::vector<std::string> transports;  // of the TURN URLs handed out, in order
    bool host_relay_only;                 // the host takes relayed routes only too
    const char* protocol;                 // how the page (and a relay-only host) reach the server
  };

  // A page with relay-only on, through Debian's coturn as the TURN server
  // that the signalling server hands to both ends: it connects, video flows,
  // and the page's indicator, the browser's route and the host's summary all
  // say relayed.
  void relayed_session(const std::string& id, const Relay& r) {
    auto turn = vxr::test::TurnServer::start({.udp = r.udp_listener});
    ASSERT_TRUE(turn) << turn.error();
    turn_ = std::move(*turn);
    std::vector<std::string> urls;
    for (const auto& t : r.transports) urls.push_back(turn_->url(t));
    const json credentials = turn_->credentials(urls);
    server_->set_turn(credentials.dump());
    start(std::nullopt, r.host_relay_only);

    const std::string session = accept_page(id, {{"force_relay", true}});
    ASSERT_FALSE(session.empty()) << "\nturn server:\n" << turn_->log();
    EXPECT_TRUE(viewer_->wait_for("document.getElementById('video').videoWidth === " + std::to_string(kWidth), 20s)) << why();
    auto decoded = [&] {
      const json r = browser_route();
      return r.is_object() && r["frames"].is_number() ? r["frames"].get<double>() : -1.0;
    };
    const double frames = decoded();
    EXPECT_TRUE(eventually([&] { return decoded() > frames + 10; }, 20s)) << browser_route().dump();

    // the browser's route: its own relay candidate, reached as asked
    json route = browser_route();
    EXPECT_EQ(route["local"]["type"], "relay") << route.dump();
    EXPECT_EQ(route["local"]["relayProtocol"], r.protocol) << route.dump();
    EXPECT_EQ(route["remote"]["type"], r.host_relay_only ? "relay" : "host") << route.dump();
    // the page's network indicator says so
    EXPECT_TRUE(viewer_->wait_for("!document.getElementById('net').hidden && (document.querySelector('#net-tip b')"
                                  "?.textContent ?? '').startsWith('The picture travels through the relay server')", 15s))
        << eval("document.getElementById('net-tip').textContent");

    // the host's summary
    ASSERT_EQ(eval("(document.getElementById('btn-end').click(), true)"), true);
    auto summary = wait_event<host::event::SessionSummary>(15s);
    ASSERT_TRUE(summary) << why();
    EXPECT_EQ(summary->session, session);
    json host_route = summary->summary["route"];
    EXPECT_EQ(host_route["relay"], true) << host_route.dump();
    if (r.host_relay_only) {
      EXPECT_EQ(host_route["local"]["type"], "relay") << host_route.dump();
      EXPECT_EQ(host_route["local"]["relay_protocol"], r.protocol) << host_route.dump();
    } else {
      EXPECT_EQ(host_route["local"]["type"], "host") << host_route.dump();
      EXPECT_EQ(host_route["remote"]["type"], "relay") << host_route.dump();
    }
    auto ended = wait_event<host::event::SessionEnded>(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "closed");

    // the TURN password reaches no log line of the host
    for (const auto& l : vxr::test::log_lines())
      EXPECT_EQ(l.message.find(credentials["credential"].get<std::string>()), std::string::npos) << l.message;
  }
  std::unique_ptr<vxr::test::TurnServer> turn_;
};

TEST_F(HostViewerPage, SignedPinnedSessionWithVideoInputAndChat) {
  start();
  const std::string session = accept_page("900000101");
  ASSERT_FALSE(session.empty());
  // the host's key was pinned on the first answer
  EXPECT_EQ(eval("Object.keys(JSON.parse(localStorage.getItem('vxr.hostKeys') ?? '{}'))"), json::array({host_id_}));
  // the picture arrives at the screen's size
  EXPECT_TRUE(viewer_->wait_for("document.getElementById('video').videoWidth === " + std::to_string(kWidth), 20s)) << why();
  EXPECT_EQ(eval("document.getElementById('tb-view-only').hidden"), true);

  // a pointer move and click in the middle of the picture, then a key
  const std::string at =
      "(() => { const r = document.getElementById('video').getBoundingClientRect();"
      " return { clientX: r.x + r.width * 0.25, clientY: r.y + r.height * 0.75, button: 0, pointerId: 1, bubbles: true }; })()";
  ASSERT_EQ(eval("(document.getElementById('stage').dispatchEvent(new PointerEvent('pointermove', " + at + ")), true)"), true);
  EXPECT_TRUE(eventually([&] {
    auto p = screen_->pointer();
    return std::abs(p.x - kWidth / 4) <= 2 && std::abs(p.y - kHeight * 3 / 4) <= 2;
  }, 10s)) << "pointer at " << screen_->pointer().x << "," << screen_->pointer().y;
  ASSERT_EQ(eval("(document.getElementById('stage').dispatchEvent(new PointerEvent('pointerdown', " + at + ")), true)"), true);
  EXPECT_TRUE(eventually([&] { return (screen_->pointer().mask & Button1Mask) != 0; }, 10s));
  ASSERT_EQ(eval("(document.getElementById('stage').dispatchEvent(new PointerEvent('pointerup', " + at + ")), true)"), true);
  EXPECT_TRUE(eventually([&] { return (screen_->pointer().mask & Button1Mask) == 0; }, 10s));
  ASSERT_EQ(eval("(window.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', key: 'a' })), true)"), true);
  EXPECT_TRUE(eventually([&] { return screen_->key_down(XK_a); }, 10s));
  // leaving the window releases the held key on the host
  ASSERT_EQ(eval("(window.dispatchEvent(new Event('blur')), true)"), true);
  EXPECT_TRUE(eventually([&] { return !screen_->key_down(XK_a); }, 10s));

  // the page's chat reaches the host
  ASSERT_EQ(eval("(document.getElementById('btn-chat').click(), document.getElementById('chat-input').value = 'hello host',"
                 " document.getElementById('chat-form').requestSubmit(), true)"), true);
  auto chat = wait_event<host::event::Chat>(10s);
  ASSERT_TRUE(chat) << why();
  EXPECT_EQ(chat->text, "hello host");
  EXPECT_EQ(eval("document.querySelector('#chat-log .msg.out')?.textContent"), "hello host");

  // Disconnect ends the session as closed
  ASSERT_EQ(eval("(document.getElementById('btn-end').click(), true)"), true);
  auto ended = wait_event<host::event::SessionEnded>(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session, session);
  EXPECT_EQ(ended->reason, "closed");
}

TEST_F(HostViewerPage, AChangedHostKeyStopsThePageUntilRepinned) {
  start();
  origin_ = eval("location.origin").get<std::string>();
  const json cfg = {{"device_id", "900000102"}, {"key", "dev-900000102"}, {"name", "Page"}, {"signal_url", server_->url()}};
  // a pin of another key for this host ID
  eval("(localStorage.clear(), localStorage.setItem('vxr.dev.config', " + json(cfg.dump()).dump() +
       "), localStorage.setItem('vxr.hostKeys', JSON.stringify({" + json(host_id_).dump() +
       ": 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'})), setTimeout(() => { location.href = '/page/viewer.html?target=" +
       host_id_ + "'; }, 0), true)");
  ASSERT_TRUE(viewer_->wait_for("location.pathname === '/page/viewer.html'", 15s));
  ASSERT_TRUE(state_is("The identity of this computer has changed")) << why();
  EXPECT_EQ(eval("document.getElementById('ov-identity').hidden"), false);
  // two clicks take the new key and connect again
  ASSERT_EQ(eval("(document.getElementById('ov-reinstalled').click(), true)"), true);
  ASSERT_EQ(eval("(document.getElementById('ov-reinstalled').click(), true)"), true);
  ASSERT_TRUE(state_is("Waiting for approval")) << why();
  std::optional<host::event::IncomingRequest> last;
  while (auto e = wait_event<host::event::IncomingRequest>(2s)) last = e;
  ASSERT_TRUE(last);
  handle_.accept(last->session, kAccepted);
  EXPECT_TRUE(state_is("Connected")) << why();
  EXPECT_NE(eval("JSON.parse(localStorage.getItem('vxr.hostKeys'))[" + json(host_id_).dump() + "]"),
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

// What is drawn on the host's X screen shows in the page's picture, and a
// page that comes back finds the key it pinned: no identity question, the
// pin as it was.
TEST_F(HostViewerPage, ColoursDrawnOnXShowAndThePinnedKeyHoldsAgain) {
  start();
  screen_->fill(0, 0, kWidth, kHeight - 40, 0xd02828);
  ASSERT_FALSE(accept_page("900000108").empty());
  EXPECT_TRUE(eventually([&] { return picture_shows(0.5, 0.4, 0xd02828); }, 20s)) << why();
  screen_->fill(kWidth / 4, kHeight / 4, kWidth / 2, kHeight / 4, 0x28c040);
  EXPECT_TRUE(eventually([&] { return picture_shows(0.5, 0.35, 0x28c040); }, 10s)) << why();
  EXPECT_TRUE(picture_shows(0.1, 0.1, 0xd02828));
  const json pins = eval("localStorage.getItem('vxr.hostKeys')");
  ASSERT_TRUE(pins.is_string());
  ASSERT_EQ(eval("(document.getElementById('btn-end').click(), true)"), true);
  auto ended = wait_event<host::event::SessionEnded>(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "closed");

  reopen_page();
  // the host may let a viewer it just admitted back in without asking
  ASSERT_TRUE(viewer_->wait_for("['Connected', 'Waiting for approval'].includes(document.getElementById('tb-state').textContent)", 20s))
      << why();
  if (text("tb-state") != "Connected") {
    auto incoming = wait_event<host::event::IncomingRequest>(10s);
    ASSERT_TRUE(incoming) << why();
    handle_.accept(incoming->session, kAccepted);
  }
  ASSERT_TRUE(state_is("Connected")) << why();
  EXPECT_FALSE(shown("ov-identity"));
  EXPECT_EQ(eval("localStorage.getItem('vxr.hostKeys')"), pins);
  EXPECT_TRUE(eventually([&] { return picture_shows(0.5, 0.35, 0x28c040); }, 20s)) << why();
}

// The host's user says no: the page shows the refusal and offers Retry.
TEST_F(HostViewerPage, RefusedByTheHostsUser) {
  start();
  open_page("900000109");
  auto incoming = wait_event<host::event::IncomingRequest>(20s);
  ASSERT_TRUE(incoming) << why();
  ASSERT_TRUE(state_is("Waiting for approval")) << why();
  handle_.reject(incoming->session);
  ASSERT_TRUE(state_is("Rejected")) << why();
  EXPECT_EQ(text("ov-title"), "Connection rejected");
  EXPECT_EQ(text("ov-text"), "The person at the other computer rejected the connection.");
  EXPECT_TRUE(shown("ov-retry"));
  EXPECT_EQ(control("in", "auth_denied"), json::array({{{"t", "auth_denied"}, {"reason", "rejected"}}}));
  auto ended = wait_event<host::event::SessionEnded>(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "rejected");
}

TEST_F(HostViewerPage, RelayOnlyPageThroughTurnOverUdp) {
  relayed_session("900000103", {.udp_listener = true, .transports = {"udp"}, .host_relay_only = false, .protocol = "udp"});
}

// UDP to the server's port goes nowhere: both ends fall back to the TCP URL.
TEST_F(HostViewerPage, RelayOverTurnTcpWhenUdpIsBlocked) {
  relayed_session("900000104",
                  {.udp_listener = false, .transports = {"udp", "tcp"}, .host_relay_only = true, .protocol = "tcp"});
}

// Text copied on either side reaches the other, through the page's clipboard
// handling on the browser's own clipboard and the host's X clipboard; neither
// side sends the other's text back.
TEST_F(HostViewerPage, ClipboardTextGoesBothWaysWithoutEchoes) {
  start();
  auto other = vxr::test::XClipboard::open(xvfb_->display());  // another program of the host's user
  ASSERT_TRUE(other);
  // What the browser's clipboard holds goes to the host as soon as the page
  // is connected: the host's clipboard snapshot at the start must not
  // swallow it.
  const std::string from_page = "ze strony: zażółć ✓";
  ASSERT_EQ(eval("navigator.clipboard.writeText(" + json(from_page).dump() + ").then(() => true)"), true);
  ASSERT_FALSE(accept_page("900000105").empty());
  EXPECT_TRUE(eventually([&] { return other->clipboard_text() == from_page; }, 10s)) << other->clipboard_text().value_or("(none)");

  const std::string from_x = "z ekranu X: ĄĘ\nlinia 2";
  other->set_clipboard_text(from_x);
  EXPECT_TRUE(viewer_->wait_for("navigator.clipboard.readText().then((t) => t === " + json(from_x).dump() + ")", 15s))
      << eval("navigator.clipboard.readText()") << why();
  // the host sent the page its own text once, and the page's not back
  EXPECT_EQ(control("in", "clip"), json::array({{{"t", "clip"}, {"text", from_x}}}));

  // Back in front, the page offers what its clipboard holds: the host's text
  // is not sent back; a new copy is.
  ASSERT_EQ(eval("(window.dispatchEvent(new Event('focus')), true)"), true);
  const std::string again = "znowu ze strony";
  ASSERT_EQ(eval("navigator.clipboard.writeText(" + json(again).dump() + ").then(() => true)"), true);
  ASSERT_EQ(eval("(window.dispatchEvent(new Event('focus')), true)"), true);
  EXPECT_TRUE(eventually([&] { return other->clipboard_text() == again; }, 10s)) << other->clipboard_text().value_or("(none)");
  EXPECT_EQ(control("out", "clip"),
            json::array({{{"t", "clip"}, {"text", from_page}}, {{"t", "clip"}, {"text", again}}}));
}

// The host asks its user while the page has no password; the password typed
// into the waiting page's form is proven through the page's exchange and
// admits at once, with the unattended rights.
TEST_F(HostViewerPage, TypedUnattendedPasswordAdmitsWithoutAsking) {
  start(password_hash());
  open_page("900000106");
  auto asked = wait_event<host::event::IncomingRequest>(20s);
  ASSERT_TRUE(asked) << why();
  ASSERT_TRUE(state_is("Waiting for approval")) << why();
  ASSERT_TRUE(shown("pw-form"));
  type_password(kPassword);
  ASSERT_TRUE(state_is("Connected", 60s)) << why();
  auto started = wait_event<host::event::SessionStarted>(10s);
  ASSERT_TRUE(started);
  EXPECT_NE(started->session, asked->session);
  EXPECT_EQ(started->access, "unattended");
  // the exchange: the host's offer, the page's answer, the host's
  // confirmation that the page checked before it showed "Connected"
  EXPECT_EQ(control("out", "hello")[0]["pake"], true);
  EXPECT_EQ(control("in", "pake").size(), 1u);
  EXPECT_EQ(control("out", "pake").size(), 1u);
  const json ok = control("in", "auth_ok");
  ASSERT_EQ(ok.size(), 1u) << ok.dump();
  EXPECT_TRUE(ok[0]["pake_confirm"].is_string()) << ok.dump();
  EXPECT_EQ(control("in", "waiting").size(), 0u);
  EXPECT_EQ(ok[0]["perm"]["input"], true);
  EXPECT_EQ(ok[0]["perm"]["clipboard"], true);
  EXPECT_EQ(ok[0]["perm"]["files"], false) << ok.dump();
  EXPECT_FALSE(shown("tb-view-only"));
  EXPECT_TRUE(viewer_->wait_for("document.getElementById('video').videoWidth === " + std::to_string(kWidth), 20s)) << why();
  // a plain browser has no keychain to offer remembering it in
  EXPECT_FALSE(shown("remember-bar"));
  // the host's user was asked only while the page had no password
  drain();
  int asks = 0;
  for (const auto& e : seen_) asks += std::holds_alternative<host::event::IncomingRequest>(e);
  EXPECT_EQ(asks, 1);
}

// Wrong passwords typed into the page are refused one by one; the third locks
// the viewer out, and then even the right one is refused without an exchange.
TEST_F(HostViewerPage, ThreeWrongPasswordsLockThePageOut) {
  start(password_hash());
  struct Attempt {
    const char* password;
    const char* reason;  // the host's
    const char* title;   // what the page then shows
    const char* text;
    bool form;           // the password form stays for another try
    bool exchange;       // the host offered the password exchange
  };
  const Attempt attempts[] = {
      {"zle haslo 1", "bad_password", "Wrong password", "", true, true},
      {"zle haslo 2", "bad_password", "Wrong password", "", true, true},
      {"zle haslo 3", "bad_password", "Wrong password", "", true, true},
      {kPassword, "locked", "Too many wrong passwords", "Try again in 5 minutes.", false, false},
  };
  open_page("900000107");
  auto asked = wait_event<host::event::IncomingRequest>(20s);
  ASSERT_TRUE(asked) << why();
  ASSERT_TRUE(state_is("Waiting for approval")) << why();
  for (size_t i = 0; i < std::size(attempts); ++i) {
    SCOPED_TRACE(i);
    const Attempt& a = attempts[i];
    type_password(a.password);
    std::optional<host::event::SessionEnded> ended;
    do ended = wait_event<host::event::SessionEnded>(60s);
    while (ended && ended->session == asked->session);
    ASSERT_TRUE(ended) << why();
    EXPECT_EQ(ended->reason, a.reason);
    // the page learns why on its attempt's own connection
    ASSERT_TRUE(viewer_->wait_for("window.vxrPeers.length === " + std::to_string(i + 2) +
                                  " && (window.vxrPeers.at(-1).vxrChannels.control?.in ?? []).some((m) => m.includes('auth_denied'))", 20s))
        << why();
    EXPECT_EQ(control("in", "auth_denied"), json::array({{{"t", "auth_denied"}, {"reason", a.reason}}}));
    EXPECT_EQ(control("in", "pake").size(), a.exchange ? 1u : 0u);
    EXPECT_EQ(control("in", "auth_ok").size(), 0u);
    EXPECT_TRUE(state_is("Rejected", 10s)) << why();
    EXPECT_TRUE(viewer_->wait_for("document.getElementById('ov-title').textContent === " + json(a.title).dump(), 10s)) << why();
    EXPECT_EQ(text("ov-text"), a.text);
    EXPECT_EQ(shown("pw-form"), a.form);
    // a typed password's first refusal is said once, in the title; from the
    // second on the line under the field says that it is wrong again
    if (a.form) EXPECT_EQ(text("pw-error"), i == 0 ? "" : "Wrong again. After a few wrong passwords this computer stops taking them for 5 minutes.");
  }
}
