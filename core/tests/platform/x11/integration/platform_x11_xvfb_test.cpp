// The X11 platform against a private Xvfb: display list, capture, input,
// display modes, host state and the clipboard hand-over.
#include "platform/x11/platform_x11.h"

#include "core.h"
#include "log_capture.h"
#include "memory_clipboard.h"
#include "temp_dir.h"
#include "eventually.h"
#include "xvfb.h"
#include "platform/x11/key_repeat.h"
#include "platform/x11/modes.h"
#include "platform/x11/screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/x11/xlib.h"

namespace p = vxr::core::platform;
namespace px = vxr::core::platform_x11;
using namespace std::chrono_literals;
using vxr::test::eventually;

namespace {

// Shared by every test of this program: one server, one drawing connection.
struct Server {
  vxr::test::Xvfb xvfb;
  Display* d = nullptr;
  vxr::test::TempDir data;
  Server() {
    if (xvfb.display().empty()) return;
    d = XOpenDisplay(xvfb.display().c_str());
    vxr::core::set_data_dir(data.path());
  }
  ~Server() {
    if (d) XCloseDisplay(d);
  }
};

// Ended at exit, which stops the server with it.
Server& server() {
  static Server s;
  return s;
}

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server().d, nullptr) << "Xvfb did not start";
    d_ = server().d;
    auto made = px::create(server().xvfb.display(), {clipboard_});
    ASSERT_TRUE(made) << made.error();
    platform_ = *made;
    clear();
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, 0);
  }
  void clear() {
    XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, 1919, 1079);
    fill(0, 0, 1920, 1080, 0);
  }
  std::pair<int, int> pointer() {
    Window r, c;
    int x, y, wx, wy;
    unsigned m;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &m);
    return {x, y};
  }

  Display* d_ = nullptr;
  std::shared_ptr<vxr::test::MemoryClipboard> clipboard_ =
      std::make_shared<vxr::test::MemoryClipboard>();
  std::shared_ptr<p::Platform> platform_;
};

// Frames as the capture hands them over.
struct Frames {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<p::Frame> got;
  p::FrameSink sink() {
    return [this](p::Frame f) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(f));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n, std::chrono::milliseconds t = 10000ms) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, t, [&] { return got.size() >= n; });
  }
  // Waits until the newest frame's picture satisfies `pred`.
  template <class P>
  bool wait_picture(P pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10000ms, [&] { return !got.empty() && pred(*got.back().pixel_buffer); });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  p::Frame last() {
    std::lock_guard lock(mutex);
    return got.back();
  }
  p::Frame first() {
    std::lock_guard lock(mutex);
    return got.front();
  }
};

struct Rgb {
  int r, g, b;
};
// A pixel of the picture as the capture hands it over (BGRX).
Rgb sample(const p::PixelBuffer& b, uint32_t x, uint32_t y) {
  const uint8_t* px = &b.bgrx[size_t{y} * b.stride + size_t{x} * 4];
  return {px[2], px[1], px[0]};
}
void expect_near(const Rgb& got, const Rgb& want) {
  EXPECT_NEAR(got.r, want.r, 4);
  EXPECT_NEAR(got.g, want.g, 4);
  EXPECT_NEAR(got.b, want.b, 4);
}

}  // namespace

TEST_F(X11Test, ListsTheXvfbMonitorAsTheMainDisplay) {
  const auto screens = platform_->screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0], (p::Screen{0, 1920, 1080, "Display 1"}));
  EXPECT_FALSE(platform_->combined_screen());
  EXPECT_FALSE(platform_->supports_cad());
  EXPECT_EQ(platform_->send_cad().error(), "unsupported");
  EXPECT_TRUE(platform_->missing_permissions().empty());
}

TEST_F(X11Test, CaptureSeesTheDrawnRectangleInPlaceAndColour) {
  fill(200, 100, 400, 300, 0xff0000);
  fill(1000, 600, 200, 200, 0x00ff00);
  struct Case {
    uint32_t max_width;
    uint32_t w, h;  // the frame's size
  } cases[] = {{1920, 1920, 1080}, {960, 960, 540}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_width);
    Frames frames;
    auto handle = platform_->start_capture(7 /* beyond the list: main */, 30, c.max_width,
                                           frames.sink());
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(frames.wait_for(1));
    const p::Frame f = frames.last();
    EXPECT_TRUE(f.i420.empty());
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    ASSERT_TRUE(f.pixel_buffer);
    // The picture comes at the screen's size, unconverted; the frame's size
    // is what the encoder scales it to.
    const auto& b = *f.pixel_buffer;
    ASSERT_EQ(b.width, 1920u);
    ASSERT_EQ(b.height, 1080u);
    ASSERT_GE(b.stride, 1920u * 4);
    ASSERT_GE(b.bgrx.size(), size_t{b.stride} * 1080);
    auto at = [&](int x, int y) { return sample(b, x, y); };
    expect_near(at(400, 250), {255, 0, 0});
    expect_near(at(200, 100), {255, 0, 0});
    expect_near(at(599, 399), {255, 0, 0});
    expect_near(at(199, 250), {0, 0, 0});
    expect_near(at(600, 250), {0, 0, 0});
    expect_near(at(400, 400), {0, 0, 0});
    expect_near(at(1100, 700), {0, 255, 0});
  }
}

TEST_F(X11Test, CaptureDrawsTheCursorIn) {
  XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, 500, 500);
  XSync(d_, 0);
  Frames frames;
  auto handle = platform_->start_capture(0, 30, 1920, frames.sink());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(frames.wait_for(1));
  const auto f = frames.last();
  int bright = 0;
  for (int y = 480; y < 520; ++y) {
    for (int x = 480; x < 520; ++x) {
      const Rgb px = sample(*f.pixel_buffer, x, y);
      bright += px.r + px.g + px.b > 300;
    }
  }
  EXPECT_GT(bright, 10) << "no cursor pixels around the pointer";
}

TEST_F(X11Test, FramesStopWhileNothingChangesAndFollowAChange) {
  Frames frames;
  auto handle = platform_->start_capture(0, 60, 1920, frames.sink());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(frames.wait_for(1));
  // The frames before one showing a drawn mark are the start's; then the
  // screen stands still until the pointer is warped, which the capture sees
  // only at its next look at the pointer, well after any frame a still
  // screen would have made.
  const auto shows = [](int x, int y, Rgb want) {
    return [=](const p::PixelBuffer& b) {
      const Rgb px = sample(b, x, y);
      return std::abs(px.r - want.r) <= 4 && std::abs(px.g - want.g) <= 4 && std::abs(px.b - want.b) <= 4;
    };
  };
  fill(1800, 1000, 20, 20, 0x0000ff);
  ASSERT_TRUE(frames.wait_picture(shows(1810, 1010, {0, 0, 255})));
  const size_t settled = frames.count();
  XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, 1500, 200);
  XSync(d_, 0);
  ASSERT_TRUE(frames.wait_picture([](const p::PixelBuffer& b) {
    int bright = 0;
    for (int y = 195; y < 225; ++y) {
      for (int x = 1495; x < 1525; ++x) {
        const Rgb px = sample(b, x, y);
        bright += px.r + px.g + px.b > 300;
      }
    }
    return bright > 10;
  }));
  EXPECT_EQ(frames.count(), settled + 1) << "frames while the screen stood still";

  const size_t still = frames.count();
  fill(10, 10, 50, 50, 0xffffff);
  ASSERT_TRUE(frames.wait_for(still + 1, 3000ms));
  expect_near(sample(*frames.last().pixel_buffer, 30, 30), {255, 255, 255});
  // Frames still held keep their pictures: the grabs since went into other
  // images (the capture's own while it has a free one, then plain ones).
  expect_near(sample(*frames.first().pixel_buffer, 30, 30), {0, 0, 0});

  // A pointer move alone changes the picture (the cursor is in it), whether
  // a device moved it (the session's own input comes through XTest) or a
  // client warped it.
  struct Move {
    const char* name;
    std::function<void(int, int)> to;
  } moves[] = {
      {"a device", [&](int x, int y) { XTestFakeMotionEvent(d_, -1, x, y, 0); }},
      {"a warp", [&](int x, int y) { XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, x, y); }},
      {"a device again", [&](int x, int y) { XTestFakeMotionEvent(d_, -1, x, y, 0); }},
  };
  int at = 300;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    const size_t before = frames.count();
    std::this_thread::sleep_for(100ms);
    m.to(at, at);
    XSync(d_, 0);
    EXPECT_TRUE(frames.wait_for(before + 1, 3000ms));
    at += 100;
  }
  EXPECT_FALSE(handle.value()->error());
}

// The screen may change at any moment while a capture starts (a window
// opening as a session begins). A change whose report the start swallowed
// must not leave the capture deaf to every later one: the next change after
// the first frame still brings a frame. Several starts, each beside another
// client drawing as fast as it can.
TEST_F(X11Test, AScreenChangingAsTheCaptureStartsStillBringsLaterChanges) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> drawing{true};
    std::thread painter([&] {
      Display* pd = XOpenDisplay(server().xvfb.display().c_str());
      if (!pd) return;
      GC gc = XCreateGC(pd, DefaultRootWindow(pd), 0, nullptr);
      for (unsigned long i = 0; drawing.load(); ++i) {
        XSetForeground(pd, gc, (i & 1) ? 0x202020 : 0x404040);
        XFillRectangle(pd, DefaultRootWindow(pd), gc, 1500, 900, 8, 8);
        if (i % 16 == 0) XSync(pd, 0);
      }
      XFreeGC(pd, gc);
      XCloseDisplay(pd);
    });
    Frames frames;
    auto handle = platform_->start_capture(0, 0, 1920, frames.sink());
    const bool first = handle && frames.wait_for(1);
    drawing.store(false);
    painter.join();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(first);
    const unsigned long colour = 0x100000ul * (round % 15 + 1) + 0x80;
    fill(100, 100, 20, 20, colour);
    const Rgb want{int(colour >> 16), 0, 0x80};
    // The limit only stops the wait for a frame that would never come.
    bool seen = false;
    for (size_t n = 1; !seen && frames.wait_for(n + 1, 10000ms); ++n) {
      const Rgb got = sample(*frames.last().pixel_buffer, 110, 110);
      seen = got.r == want.r && got.b == want.b;
    }
    ASSERT_TRUE(seen) << "no frame brought the change after the start";
  }
}

// A capture readied ahead (as a session does while its viewer is admitted)
// takes no picture until it starts; its first frame shows what changed
// meanwhile, and later changes still bring frames. Readied for another
// screen than the one started, it is dropped and the start makes its own.
TEST_F(X11Test, ACaptureReadiedAheadStartsWithTheScreenAsItIsThen) {
  struct Case {
    const char* name;
    uint32_t started;
  } cases[] = {{"its screen", 0}, {"another screen index", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(60, 60, 20, 20, 0x000000);
    auto prepared = platform_->prepare_capture(0);
    ASSERT_TRUE(prepared);
    fill(60, 60, 20, 20, 0x00ff00);
    Frames frames;
    auto handle = platform_->start_prepared_capture(c.started, 60, 1920, frames.sink(), std::move(prepared));
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(frames.wait_for(1));
    expect_near(sample(*frames.first().pixel_buffer, 70, 70), {0, 255, 0});
    fill(200, 200, 20, 20, 0xff0000);
    bool seen = false;
    for (size_t n = 1; !seen && frames.wait_for(n + 1, 10000ms); ++n) {
      const Rgb got = sample(*frames.last().pixel_buffer, 210, 210);
      seen = got.r == 255 && got.g == 0 && got.b == 0;
    }
    EXPECT_TRUE(seen) << "no frame brought the change after the start";
    fill(200, 200, 20, 20, 0x000000);
  }
}

namespace {

// Another client changing the screen's top-left corner until `drawing` is
// false: `paced`, each change waits for the server and 2 ms; else as fast as
// the server takes them.
std::thread paint_corner(std::atomic<bool>& drawing, bool paced) {
  return std::thread([&drawing, paced] {
    Display* own = XOpenDisplay(server().xvfb.display().c_str());
    GC gc = XCreateGC(own, DefaultRootWindow(own), 0, nullptr);
    for (unsigned long i = 0; drawing; ++i) {
      XSetForeground(own, gc, (i * 0x10101) & 0xffffff);
      XFillRectangle(own, DefaultRootWindow(own), gc, 0, 0, 100, 100);
      if (paced) {
        XSync(own, 0);
        std::this_thread::sleep_for(2ms);
      } else if (i % 8 == 0) {
        XSync(own, 0);
      }
    }
    XFreeGC(own, gc);
    XCloseDisplay(own);
  });
}

}  // namespace

// A screen that changes all the time while a readied capture starts: the
// start drops the reports that came meanwhile, and one of them can be for a
// change after its own emptying of the damage; the capture must still see
// every later change (the server reports only a change from empty).
TEST_F(X11Test, AReadiedCaptureStartedWhileTheScreenChangesKeepsSeeingChanges) {
  std::atomic<bool> drawing{true};
  std::thread painter = paint_corner(drawing, false);
  int stuck = 0;
  for (int round = 0; round < 100 && stuck == 0; ++round) {
    auto prepared = platform_->prepare_capture(0);
    ASSERT_TRUE(prepared);
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    auto handle = platform_->start_prepared_capture(0, 60, 640, [&](p::Frame) {
      std::lock_guard lock(mutex);
      ++frames;
      cv.notify_all();
    }, std::move(prepared));
    ASSERT_TRUE(handle) << handle.error();
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 5000ms, [&] { return frames >= 4; })) stuck = round + 1;
    lock.unlock();
    handle->reset();
  }
  drawing = false;
  painter.join();
  EXPECT_EQ(stuck, 0) << "the capture started in round " << stuck << " saw no change after its first frame";
}

TEST_F(X11Test, DroppingTheHandleStopsTheSink) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  auto handle = platform_->start_capture(0, 0, 640, [&](p::Frame) {
    inside = true;
    std::this_thread::sleep_for(5ms);
    ++calls;
    inside = false;
  });
  ASSERT_TRUE(handle) << handle.error();
  std::atomic<bool> drawing{true};
  std::thread painter = paint_corner(drawing, true);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (calls < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (calls < 5) {
    drawing = false;
    painter.join();
    FAIL() << "no frames while drawing";
  }
  handle->reset();
  EXPECT_FALSE(inside.load());
  const int at_drop = calls;
  // A capture started after the drop sees the drawing go on.
  Frames later;
  auto next = platform_->start_capture(0, 0, 640, later.sink());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(later.wait_for(5));
  next->reset();
  EXPECT_EQ(calls.load(), at_drop);
  drawing = false;
  painter.join();
}

TEST(X11Capture, ACaptureWhoseServerDiesReportsTheError) {
  vxr::test::Xvfb small("320x240x24");
  ASSERT_FALSE(small.display().empty());
  auto made = px::create(small.display());
  ASSERT_TRUE(made) << made.error();
  Frames frames;
  auto handle = (*made)->start_capture(0, 30, 320, frames.sink());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(frames.wait_for(1));
  small.stop();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!handle.value()->error() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(handle.value()->error());
  EXPECT_EQ(*handle.value()->error(), "X connection lost");
  // The platform's own connection is gone too; it answers harmlessly.
  EXPECT_TRUE((*made)->screens().empty());
  EXPECT_EQ((*made)->inject(0, p::MouseMove{0.5, 0.5}, p::InjectCheck::kTarget).outcome,
            p::InjectOutcome::kDropped);
  EXPECT_FALSE((*made)->host_state());
}

namespace {

// A plain window (no window manager here) that records what reaches it.
struct TestWindow {
  Display* d;
  Window w;
  TestWindow(Display* dd, int x, int y, int width, int height) : d(dd) {
    XSetWindowAttributes a{};
    a.override_redirect = 1;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                   StructureNotifyMask;
    w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                      nullptr, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, w);
    XEvent ev;
    XWindowEvent(d, w, StructureNotifyMask, &ev);  // MapNotify
    XSync(d, 0);
  }
  ~TestWindow() {
    XDestroyWindow(d, w);
    XSync(d, 0);
  }
  std::vector<XEvent> events(long mask, size_t want) {
    std::vector<XEvent> got;
    // Up to `want` events, or until 500 ms pass without one after the first.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      XEvent ev;
      if (XCheckWindowEvent(d, w, mask, &ev)) {
        got.push_back(ev);
        until = std::chrono::steady_clock::now() + 500ms;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return got;
  }
};

bool caps_on(Display* d) {
  XkbStateRec st{};
  XkbGetState(d, XkbUseCoreKbd, &st);
  return st.locked_mods & LockMask;
}

bool key_down(Display* d, unsigned keycode) {
  char keys[32];
  XQueryKeymap(d, keys);
  return keys[keycode / 8] & (1 << (keycode % 8));
}

}  // namespace

TEST_F(X11Test, MovesLandWhereThePointerIs) {
  struct Case {
    double x, y;
    int px, py;
  } cases[] = {{0, 0, 0, 0}, {1, 1, 1919, 1079}, {-0.5, 7, 0, 1079}, {0.25, 0.5, 480, 540}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    platform_->inject(0, p::MouseMove{c.x, c.y}, p::InjectCheck::kNone);
    // The platform's own connection carries the move; wait for the server.
    const auto want = std::make_pair(c.px, c.py);
    eventually([&] { return pointer() == want; });
    EXPECT_EQ(pointer(), want);
  }
}

TEST_F(X11Test, ClicksWheelAndKeysReachAWindow) {
  TestWindow win(d_, 100, 100, 200, 200);
  platform_->inject(3 /* beyond the list */, p::MouseMove{200.0 / 1919, 200.0 / 1079}, p::InjectCheck::kNone);
  platform_->inject(0, p::MouseButton{0, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::MouseButton{0, false}, p::InjectCheck::kNone);
  platform_->inject(0, p::MouseButton{9, true}, p::InjectCheck::kNone);  // right
  platform_->inject(0, p::MouseButton{9, false}, p::InjectCheck::kNone);
  auto clicks = win.events(ButtonPressMask | ButtonReleaseMask, 4);
  ASSERT_EQ(clicks.size(), 4u);
  EXPECT_EQ(clicks[0].type, ButtonPress);
  EXPECT_EQ(clicks[0].xbutton.button, 1u);
  EXPECT_EQ(clicks[0].xbutton.x, 100);
  EXPECT_EQ(clicks[0].xbutton.y, 100);
  EXPECT_EQ(clicks[1].type, ButtonRelease);
  EXPECT_EQ(clicks[2].xbutton.button, 3u);

  // 120 pixels down: two clicks of button 5, 20 pixels kept; 30 more make a third.
  platform_->inject(0, p::Wheel{0, 120}, p::InjectCheck::kNone);
  platform_->inject(0, p::Wheel{0, 30}, p::InjectCheck::kNone);
  platform_->inject(0, p::Wheel{-50, 0}, p::InjectCheck::kNone);
  auto wheel = win.events(ButtonPressMask, 4);
  ASSERT_EQ(wheel.size(), 4u);
  EXPECT_EQ(wheel[0].xbutton.button, 5u);
  EXPECT_EQ(wheel[1].xbutton.button, 5u);
  EXPECT_EQ(wheel[2].xbutton.button, 5u);
  EXPECT_EQ(wheel[3].xbutton.button, 6u);

  XSetInputFocus(d_, win.w, RevertToParent, 0);
  XSync(d_, 0);
  platform_->inject(0, p::Key{"KeyA", {"Shift", "Control"}, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::Key{"KeyA", {"Shift", "Control"}, false}, p::InjectCheck::kNone);
  platform_->inject(0, p::Key{"KeyB", {"CapsLock"}, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::Key{"KeyB", {}, false}, p::InjectCheck::kNone);
  // No X key, not a key name: nothing.
  for (const char* code : {"Fn", "keya"}) {
    EXPECT_EQ(platform_->inject(0, p::Key{code, {}, true}, p::InjectCheck::kNone).outcome,
              p::InjectOutcome::kDropped);
  }
  std::vector<XEvent> keys;
  for (auto& e : win.events(KeyPressMask | KeyReleaseMask, 64)) keys.push_back(e);
  auto find = [&](unsigned keycode, int type) -> const XEvent* {
    for (const auto& e : keys) {
      if (e.xkey.keycode == keycode && e.type == type) return &e;
    }
    return nullptr;
  };
  const XEvent* a = find(38, KeyPress);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->xkey.state & (ShiftMask | ControlMask | LockMask), unsigned(ShiftMask | ControlMask));
  const XEvent* b = find(56, KeyPress);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->xkey.state & (ShiftMask | ControlMask | LockMask), unsigned(LockMask));
  // Modifiers given back: none held. The lock is the viewer's of the last
  // press (on) until a press says otherwise.
  EXPECT_FALSE(key_down(d_, 50));
  EXPECT_FALSE(key_down(d_, 37));
  EXPECT_TRUE(caps_on(d_));
  platform_->inject(0, p::Key{"KeyB", {}, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::Key{"KeyB", {}, false}, p::InjectCheck::kNone);
  EXPECT_TRUE(eventually([&] { return !caps_on(d_); }));

  // A modifier's own press stays held until its release.
  platform_->inject(0, p::Key{"ShiftLeft", {"Shift"}, true}, p::InjectCheck::kNone);
  EXPECT_TRUE(eventually([&] { return key_down(d_, 50); }));
  platform_->inject(0, p::Key{"ShiftLeft", {}, false}, p::InjectCheck::kNone);
  EXPECT_TRUE(eventually([&] { return !key_down(d_, 50); }));
}

// While sessions inject, the server repeats none of the keys they press
// (the viewer sends its own repeats); the last session's end switches the
// repeat back on, and only for those keys.
TEST_F(X11Test, KeysPressedWhileSessionsInjectDoNotRepeatUntilTheLastIsDone) {
  constexpr unsigned kA = 38, kB = 56, kD = 40;
  const auto record = server().data.path() / "key_repeat.json";
  auto press = [&](const char* code) {
    platform_->inject(0, p::Key{code, {}, true}, p::InjectCheck::kNone);
    platform_->inject(0, p::Key{code, {}, false}, p::InjectCheck::kNone);
  };
  ASSERT_TRUE(px::key_repeats(d_, kA));
  press("KeyA");
  EXPECT_TRUE(px::key_repeats(d_, kA)) << "no session injects";

  platform_->begin_input();
  platform_->begin_input();
  press("KeyA");
  press("KeyB");
  EXPECT_FALSE(px::key_repeats(d_, kA));
  EXPECT_FALSE(px::key_repeats(d_, kB));
  EXPECT_TRUE(px::key_repeats(d_, kD)) << "a key no session pressed keeps its repeat";
  EXPECT_TRUE(std::filesystem::exists(record));
  platform_->end_input();
  EXPECT_FALSE(px::key_repeats(d_, kA)) << "one session still injects";
  platform_->end_input();
  EXPECT_TRUE(px::key_repeats(d_, kA));
  EXPECT_TRUE(px::key_repeats(d_, kB));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A platform dropped mid-session switches the repeat back on; after a crash
// the next start does it from the record.
TEST_F(X11Test, NextStartSwitchesBackTheRepeatACrashLeftOff) {
  constexpr unsigned kA = 38;
  const auto record = server().data.path() / "key_repeat.json";
  platform_->begin_input();
  platform_->inject(0, p::Key{"KeyA", {}, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::Key{"KeyA", {}, false}, p::InjectCheck::kNone);
  ASSERT_FALSE(px::key_repeats(d_, kA));
  std::string left;
  {
    std::ifstream in(record);
    ASSERT_TRUE(in);
    std::getline(in, left);
  }
  platform_.reset();
  EXPECT_TRUE(px::key_repeats(d_, kA));
  EXPECT_FALSE(std::filesystem::exists(record));

  // What a run that died mid-session leaves: the key switched off, its record.
  XKeyboardControl off{};
  off.key = kA;
  off.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(d_, KBKey | KBAutoRepeatMode, &off);
  XSync(d_, 0);
  ASSERT_FALSE(px::key_repeats(d_, kA));
  std::ofstream(record) << left;
  auto next = px::create(server().xvfb.display());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(px::key_repeats(d_, kA));
  EXPECT_FALSE(std::filesystem::exists(record));
}

namespace {

// The key events that reach `win` up to the release of F12, which `type`
// sends last as a marker (so no wait guesses when the events are all in).
constexpr unsigned kMarker = 96;  // F12
std::vector<XKeyEvent> typed(p::Platform& platform, TestWindow& win, const std::vector<p::Key>& keys,
                             const std::vector<std::string>& marker_mods = {}) {
  XSetInputFocus(win.d, win.w, RevertToParent, 0);
  XSync(win.d, 0);
  for (const auto& k : keys) platform.inject(0, k, p::InjectCheck::kNone);
  platform.inject(0, p::Key{"F12", marker_mods, true}, p::InjectCheck::kNone);
  platform.inject(0, p::Key{"F12", marker_mods, false}, p::InjectCheck::kNone);
  std::vector<XKeyEvent> got;
  for (;;) {
    XEvent ev;
    XWindowEvent(win.d, win.w, KeyPressMask | KeyReleaseMask, &ev);
    if (ev.xkey.keycode == kMarker) {
      if (ev.type == KeyRelease) return got;
      continue;
    }
    got.push_back(ev.xkey);
  }
}

size_t presses(const std::vector<XKeyEvent>& events, unsigned keycode) {
  return std::count_if(events.begin(), events.end(),
                       [&](const XKeyEvent& e) { return e.type == KeyPress && e.keycode == keycode; });
}

const XKeyEvent* first_press(const std::vector<XKeyEvent>& events, unsigned keycode) {
  for (const auto& e : events) {
    if (e.type == KeyPress && e.keycode == keycode) return &e;
  }
  return nullptr;
}

// The layout of the test server, as its user would set it.
void layout(const std::string& display, const char* name) {
  const std::string cmd = "setxkbmap -display " + display + " -layout " + name;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace

// The viewer sends its own auto-repeat as presses of a key that is down; each
// reaches the host's windows, although the server's repeat of the key is off.
TEST_F(X11Test, EveryRepeatTheViewerSendsIsOnePress) {
  constexpr unsigned kA = 38;
  TestWindow win(d_, 100, 100, 200, 200);
  platform_->begin_input();
  const p::Key down{"KeyA", {}, true};
  const auto events = typed(*platform_, win, {down, down, down, down, p::Key{"KeyA", {}, false}});
  EXPECT_FALSE(px::key_repeats(d_, kA));
  EXPECT_EQ(presses(events, kA), 4u);
  EXPECT_FALSE(key_down(d_, kA));
  // A modifier held by the viewer repeats nothing.
  const p::Key shift{"ShiftLeft", {"Shift"}, true};
  const auto mods = typed(*platform_, win, {shift, shift, shift, p::Key{"ShiftLeft", {}, false}});
  EXPECT_EQ(presses(mods, 50), 1u);
  platform_->end_input();
}

// CapsLock: the viewer's lock is the host's, without taps around each key;
// Shift under it gives the first level as a keyboard does.
TEST_F(X11Test, CapsLockFollowsTheViewerWithoutExtraTaps) {
  constexpr unsigned kA = 38, kCaps = 66;
  TestWindow win(d_, 100, 100, 200, 200);
  ASSERT_FALSE(caps_on(d_));
  const auto events = typed(*platform_, win, {
      p::Key{"CapsLock", {}, true}, p::Key{"CapsLock", {"CapsLock"}, false},
      p::Key{"KeyA", {"CapsLock"}, true}, p::Key{"KeyA", {"CapsLock"}, false},
      p::Key{"KeyA", {"Shift", "CapsLock"}, true}, p::Key{"KeyA", {"Shift", "CapsLock"}, false},
  }, {"CapsLock"});
  EXPECT_EQ(presses(events, kCaps), 1u) << "only the viewer's own CapsLock";
  ASSERT_EQ(presses(events, kA), 2u);
  EXPECT_TRUE(first_press(events, kA)->state & LockMask);
  EXPECT_TRUE(caps_on(d_)) << "the viewer's lock is on";
  const auto off = typed(*platform_, win, {p::Key{"CapsLock", {"CapsLock"}, true}, p::Key{"CapsLock", {}, false},
                                           p::Key{"KeyA", {}, true}, p::Key{"KeyA", {}, false}});
  EXPECT_EQ(presses(off, kCaps), 1u);
  EXPECT_FALSE(first_press(off, kA)->state & LockMask);
  EXPECT_FALSE(caps_on(d_));
  // A lock the host's user left on becomes the viewer's with one tap, and stays so.
  XTestFakeKeyEvent(d_, kCaps, 1, 0);
  XTestFakeKeyEvent(d_, kCaps, 0, 0);
  XSync(d_, 0);
  for (XEvent ev; XCheckWindowEvent(d_, win.w, KeyPressMask | KeyReleaseMask, &ev);) {
  }
  ASSERT_TRUE(caps_on(d_));
  const auto host_on = typed(*platform_, win, {p::Key{"KeyA", {}, true}, p::Key{"KeyA", {}, false}});
  EXPECT_EQ(presses(host_on, kCaps), 1u);
  EXPECT_FALSE(first_press(host_on, kA)->state & LockMask);
  EXPECT_FALSE(caps_on(d_));
}

// "AltGraph" is the layout's level-3 shift, never Alt; an AltGr the viewer
// holds stays down under its letters whatever their modifier list says.
TEST_F(X11Test, AltGraphIsTheLevelThreeShiftAndAHeldAltGrStaysDown) {
  constexpr unsigned kA = 38, kRightAlt = 108;
  TestWindow win(d_, 100, 100, 200, 200);
  const auto& display = server().xvfb.display();
  layout(display, "pl");
  struct Case {
    const char* what;
    std::vector<p::Key> keys;
    int alt_gr_releases = 1;  // AltGr let go once, at its end
  } cases[] = {
      {"a viewer on pl: AltGr, then the letter with AltGraph",
       {{"AltRight", {}, true}, {"KeyA", {"AltGraph"}, true}, {"KeyA", {"AltGraph"}, false}, {"AltRight", {}, false}}},
      {"a viewer on us: its right Alt is Alt",
       {{"AltRight", {"Alt"}, true}, {"KeyA", {"Alt"}, true}, {"KeyA", {"Alt"}, false}, {"AltRight", {}, false}}},
      {"a letter sent without AltGraph while AltGr is held",
       {{"AltRight", {}, true}, {"KeyA", {}, true}, {"KeyA", {}, false}, {"AltRight", {}, false}}},
      {"AltGraph alone: the layout's AltGr is pressed for the letter",
       {{"KeyA", {"AltGraph"}, true}, {"KeyA", {"AltGraph"}, false}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto events = typed(*platform_, win, c.keys);
    const XKeyEvent* a = first_press(events, kA);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->state & (Mod1Mask | Mod5Mask), unsigned(Mod5Mask));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const XKeyEvent& e) { return e.type == KeyRelease && e.keycode == kRightAlt; }),
              c.alt_gr_releases);
    EXPECT_FALSE(key_down(d_, kRightAlt));
  }
  layout(display, "us");
  // On us, AltGraph adds no Alt either.
  const auto us = typed(*platform_, win, {{"KeyA", {"AltGraph"}, true}, {"KeyA", {"AltGraph"}, false}});
  ASSERT_TRUE(first_press(us, kA));
  EXPECT_FALSE(first_press(us, kA)->state & Mod1Mask);
}

// The keys of PC keyboards beyond the common table reach the host's windows.
TEST_F(X11Test, PrintScreenScrollLockPauseAndMenuAreKeys) {
  TestWindow win(d_, 100, 100, 200, 200);
  std::vector<p::Key> keys;
  for (const char* code : {"PrintScreen", "ScrollLock", "Pause", "ContextMenu"}) {
    keys.push_back({code, {}, true});
    keys.push_back({code, {}, false});
  }
  const auto events = typed(*platform_, win, keys);
  for (unsigned keycode : {107u, 78u, 127u, 135u}) {
    SCOPED_TRACE(keycode);
    EXPECT_EQ(presses(events, keycode), 1u);
  }
}

// Keys and buttons a session held when the process died stay down on the
// server (the XTest device keeps them); the next start lets them go, before
// any session. A platform dropped in order lets them go itself.
TEST_F(X11Test, KeysAndButtonsHeldWhenTheHostDiedGoUpAtTheNextStart) {
  constexpr unsigned kA = 38, kShift = 50;
  const auto record = server().data.path() / "key_repeat.json";
  auto button_down = [&] {
    Window r, c;
    int x, y, wx, wy;
    unsigned m = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &m);
    return (m & Button1Mask) != 0;
  };
  platform_->begin_input();
  platform_->inject(0, p::Key{"KeyA", {}, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::Key{"ShiftLeft", {"Shift"}, true}, p::InjectCheck::kNone);
  platform_->inject(0, p::MouseButton{0, true}, p::InjectCheck::kNone);
  ASSERT_TRUE(eventually([&] { return key_down(d_, kA) && key_down(d_, kShift) && button_down(); }));
  std::string left;
  {
    std::ifstream in(record);
    ASSERT_TRUE(in);
    std::getline(in, left);
  }
  platform_.reset();
  EXPECT_FALSE(key_down(d_, kA));
  EXPECT_FALSE(key_down(d_, kShift));
  EXPECT_FALSE(button_down());
  EXPECT_FALSE(std::filesystem::exists(record));

  // What a run killed mid-session leaves: the keys and the button down, the record.
  XTestFakeKeyEvent(d_, kA, 1, 0);
  XTestFakeKeyEvent(d_, kShift, 1, 0);
  XTestFakeButtonEvent(d_, 1, 1, 0);
  XSync(d_, 0);
  ASSERT_TRUE(key_down(d_, kA) && key_down(d_, kShift) && button_down());
  std::ofstream(record) << left;
  auto next = px::create(server().xvfb.display());
  ASSERT_TRUE(next) << next.error();
  XSync(d_, 0);
  EXPECT_FALSE(key_down(d_, kA));
  EXPECT_FALSE(key_down(d_, kShift));
  EXPECT_FALSE(button_down());
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(X11Test, HostStateFollowsTheScreenSaverAndWakeEndsIt) {
  EXPECT_FALSE(platform_->host_state());
  XForceScreenSaver(d_, ScreenSaverActive);
  XSync(d_, 0);
  EXPECT_EQ(platform_->host_state(), "display_off");
  platform_->wake_display();
  EXPECT_FALSE(platform_->host_state());
}

TEST_F(X11Test, ClipboardGoesThroughTheBackend) {
  auto clip = platform_->clipboard();
  clip->set_clipboard_text("hello");
  EXPECT_EQ(clip->clipboard_text(), "hello");
  EXPECT_FALSE(clip->clipboard_files());
  EXPECT_FALSE(clip->clipboard_image());

  clip->set_clipboard_image(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  auto img = clip->clipboard_image();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->rgba.size(), 8u);
  EXPECT_FALSE(clip->clipboard_text());
  const int writes = clipboard_->writes();
  clip->set_clipboard_image(2, 2, {1, 2, 3});  // not w·h·4 bytes: ignored
  EXPECT_EQ(clipboard_->writes(), writes);

  clip->set_clipboard_files({"/tmp/a b.txt", "", "/tmp/c"});
  EXPECT_EQ(clip->clipboard_files(), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));

  // Failed file writes leave what was there.
  clip->set_clipboard_text("keep me");
  clipboard_->fail_next_files("no owner");
  auto failed = clip->set_clipboard_files({"/tmp/x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no owner");
  EXPECT_TRUE(vxr::test::logged("schowek: wstawienie plikow: no owner"));
  EXPECT_EQ(clip->clipboard_text(), "keep me");
  clip->set_clipboard_files({});
  EXPECT_EQ(clip->clipboard_text(), "keep me");
}

TEST(X11Clipboard, WithoutABackendReadsNoneAndWritesNothing) {
  auto made = px::create(server().xvfb.display());
  ASSERT_TRUE(made) << made.error();
  auto clip = (*made)->clipboard();
  ASSERT_TRUE(clip);
  clip->set_clipboard_text("x");
  EXPECT_FALSE(clip->clipboard_text());
  EXPECT_FALSE(clip->clipboard_image());
  EXPECT_FALSE(clip->clipboard_files());
}

namespace {

// Extra modes on the Xvfb output. Xvfb forgets modes when the client that
// added them disconnects, so this connection stays open for the program.
void add_modes(Display* d) {
  static bool done = false;
  if (done) return;
  done = true;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (auto [w, h] : {std::pair{1280, 720}, {1024, 768}, {800, 600}, {1280, 1024}}) {
    XRRModeInfo mi{};
    mi.width = w;
    mi.height = h;
    mi.dotClock = 60ul * (w + 160) * (h + 30);
    mi.hTotal = w + 160;
    mi.vTotal = h + 30;
    std::string name = std::to_string(w) + "x" + std::to_string(h);
    mi.name = name.data();
    mi.nameLength = name.size();
    RRMode m = XRRCreateMode(d, DefaultRootWindow(d), &mi);
    XRRAddOutputMode(d, res->outputs[0], m);
  }
  XRRFreeScreenResources(res);
  XSync(d, 0);
}

std::pair<int, int> root_size(Display* d) {
  Window r;
  int x, y;
  unsigned w, h, b, depth;
  XGetGeometry(d, DefaultRootWindow(d), &r, &x, &y, &w, &h, &b, &depth);
  return {int(w), int(h)};
}

}  // namespace

TEST_F(X11Test, DisplayModesListSetAndRestore) {
  add_modes(d_);
  const auto record = server().data.path() / "display_modes.json";
  EXPECT_EQ(platform_->display_modes(0),
            (std::vector<p::DisplayMode>{
                {800, 600}, {1024, 768}, {1280, 720}, {1280, 1024}, {1920, 1080}}));
  EXPECT_EQ(platform_->display_modes(9), platform_->display_modes(0));

  EXPECT_EQ(platform_->set_display_mode(0, 1000, 700).error(), "brak takiego trybu");
  EXPECT_FALSE(std::filesystem::exists(record));

  ASSERT_TRUE(platform_->set_display_mode(0, 1280, 720));
  EXPECT_TRUE(vxr::test::logged("ekran 0: tryb 1280x720"));
  EXPECT_EQ(root_size(d_), std::make_pair(1280, 720));
  EXPECT_EQ(platform_->screens()[0].w, 1280u);
  EXPECT_TRUE(std::filesystem::exists(record));
  // A second change keeps the first original.
  ASSERT_TRUE(platform_->set_display_mode(5, 1280, 1024));
  EXPECT_EQ(root_size(d_), std::make_pair(1280, 1024));

  platform_->restore_display_mode(0);
  EXPECT_TRUE(vxr::test::logged("ekran 0: przywrocony tryb oryginalny"));
  EXPECT_EQ(root_size(d_), std::make_pair(1920, 1080));
  EXPECT_FALSE(std::filesystem::exists(record));
  platform_->restore_display_mode(0);  // nothing owed: nothing changes
  EXPECT_EQ(root_size(d_), std::make_pair(1920, 1080));
}

// One output split into two monitors: switching the output's mode for one
// of them would resize the other too, so neither offers modes.
TEST_F(X11Test, AMonitorThatIsPartOfAnOutputHasNoModes) {
  add_modes(d_);
  const Window root = DefaultRootWindow(d_);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, root);
  ASSERT_NE(res, nullptr);
  const RROutput output = res->outputs[0];
  XRRFreeScreenResources(res);
  const Atom left = XInternAtom(d_, "VXR-LEFT", False);
  const Atom right = XInternAtom(d_, "VXR-RIGHT", False);
  auto add = [&](Atom name, int x, RROutput out) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, out ? 1 : 0);
    m->name = name;
    m->x = x;
    m->y = 0;
    m->width = 960;
    m->height = 1080;
    m->mwidth = 254;
    m->mheight = 286;
    if (out) m->outputs[0] = out;
    XRRSetMonitor(d_, root, m);
    XRRFreeMonitors(m);
  };
  add(left, 0, output);
  add(right, 960, 0);
  XSync(d_, False);
  struct Undo {
    Display* d;
    Window root;
    Atom a, b;
    ~Undo() {
      XRRDeleteMonitor(d, root, a);
      XRRDeleteMonitor(d, root, b);
      XSync(d, False);
    }
  } undo{d_, root, left, right};

  ASSERT_EQ(platform_->screens().size(), 2u);
  EXPECT_EQ(platform_->screens()[0].w, 960u);
  EXPECT_TRUE(platform_->display_modes(0).empty());
  EXPECT_TRUE(platform_->display_modes(1).empty());
  EXPECT_EQ(platform_->set_display_mode(0, 1280, 720).error(), "brak takiego trybu");
  EXPECT_EQ(root_size(d_), std::make_pair(1920, 1080));
}

TEST_F(X11Test, DroppedPlatformGivesModesBack) {
  add_modes(d_);
  ASSERT_TRUE(platform_->set_display_mode(0, 800, 600));
  EXPECT_EQ(root_size(d_), std::make_pair(800, 600));
  platform_.reset();
  EXPECT_EQ(root_size(d_), std::make_pair(1920, 1080));
}

TEST_F(X11Test, NextStartRepairsWhatACrashLeftSwitched) {
  add_modes(d_);
  platform_.reset();
  // What a run that died after its switch leaves: the screen switched and
  // the record of the original.
  auto mon = px::monitor_at(d_, 0);
  ASSERT_TRUE(mon);
  auto mode = px::choose_mode(px::output_modes(d_, *mon), 1024, 768, 0);
  ASSERT_TRUE(mode);
  ASSERT_TRUE(px::apply_mode(d_, *mon, *mode));
  ASSERT_EQ(root_size(d_), std::make_pair(1024, 768));
  const auto record = server().data.path() / "display_modes.json";
  std::ofstream(record) << R"({"outputs":[{"output":"screen","width":1920,"height":1080,)"
                        << R"("refresh":0.0,"mode":0}]})";

  auto next = px::create(server().xvfb.display());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(root_size(d_), std::make_pair(1920, 1080));
  EXPECT_FALSE(std::filesystem::exists(record));
}
