// The X11 platform against a private Xvfb: display list, capture, input,
// display modes, host state and the clipboard hand-over.
#include "platform_x11.h"

#include "core.h"
#include "log_capture.h"
#include "memory_clipboard.h"
#include "temp_dir.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "x11/xlib.h"

namespace p = vxr::core::platform;
namespace px = vxr::core::platform_x11;
using namespace std::chrono_literals;

namespace {

// Shared by every test of this program: one server, one drawing connection.
struct Server {
  vxr::test::Xvfb xvfb;
  Display* d = nullptr;
  vxr::test::TempDir data;
  Server() {
    // Without a display name d stays null, which SetUp turns into a failed test instead of a crash
    // inside Xlib.
    if (xvfb.display().empty()) return;
    d = XOpenDisplay(xvfb.display().c_str());
    // Set before the fixture creates its first platform, so core state lands in the temporary
    // folder.
    vxr::core::set_data_dir(data.path());
  }
};

Server& server() {
  static Server* s = new Server();  // lives to the end of the program
  return *s;
}

// Each test gets a new platform and clipboard, but the server and its root window are shared. What
// one test draws would still be there for the next, hence the clear() at the end of SetUp.
class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use d_ and
    // platform_ unchecked.
    ASSERT_NE(server().d, nullptr) << "Xvfb did not start";
    d_ = server().d;
    auto made = px::create(server().xvfb.display(), {clipboard_});
    ASSERT_TRUE(made) << made.error();
    platform_ = *made;
    clear();
  }

  // Paints straight onto the root window; rgb is 0xRRGGBB. XSync waits until the server has
  // handled the request, so a capture started after the call finds the drawing in place.
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, 0);
  }
  void clear() {
    // Parks the pointer on the last pixel of the 1920x1080 screen, since captures include the
    // cursor and it could cover a sampled point. The XSync in fill() also pushes this request out.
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
  // The sink keeps a bare pointer to this object, so Frames must outlive the capture. The tests
  // declare it before the handle, which is therefore destroyed first.
  p::FrameSink sink() {
    return [this](p::Frame f) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // n counts all frames since the start, not new ones: to wait for one more, pass an earlier
  // count() plus 1. Returns false on timeout.
  bool wait_for(size_t n, std::chrono::milliseconds t = 10000ms) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, t, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  // Needs at least one frame, as back() on an empty vector is undefined; call wait_for(1) first.
  p::Frame last() {
    std::lock_guard lock(mutex);
    return got.back();
  }
};

struct Yuv {
  int y, u, v;
};
// BT.601 video range, as the NV12 buffers carry it.
Yuv expect(int r, int g, int b) {
  // Red (255, 0, 0) gives y = 16958 / 256 + 16 = 82, u = -9562 / 256 + 128 = 91 and v = 28688 /
  // 256 + 128 = 240. Integer division cuts towards zero, so a negative sum may differ by one from
  // a shifted one.
  return {(66 * r + 129 * g + 25 * b + 128) / 256 + 16, (-38 * r - 74 * g + 112 * b + 128) / 256 + 128,
          (112 * r - 94 * g - 18 * b + 128) / 256 + 128};
}
Yuv sample(const p::PixelBuffer& b, uint32_t x, uint32_t y) {
  // One U,V byte pair serves a 2x2 block of pixels: for (401, 251) it is row 125, byte offset 400.
  const uint8_t* uv = &b.uv[(y / 2) * b.uv_stride + (x / 2) * 2];
  return {b.y[y * b.y_stride + x], uv[0], uv[1]};
}
void expect_near(const Yuv& got, const Yuv& want) {
  // The margin of 4 absorbs rounding differences between this formula and the converter under
  // test.
  EXPECT_NEAR(got.y, want.y, 4);
  EXPECT_NEAR(got.u, want.u, 4);
  EXPECT_NEAR(got.v, want.v, 4);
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
    uint32_t w, h, scale;  // expected size and divisor of the coordinates
  } cases[] = {{1920, 1920, 1080, 1}, {960, 960, 540, 2}};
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
    const auto& b = *f.pixel_buffer;
    ASSERT_EQ(b.width, c.w);
    ASSERT_EQ(b.height, c.h);
    // Takes screen coordinates and scales them down: with divisor 2, (590, 390) is read at (295,
    // 195).
    auto at = [&](int x, int y) { return sample(b, x / c.scale, y / c.scale); };
    // The red area covers x 200 to 599 and y 100 to 399. Points 10 pixels inside two corners must
    // be red and points about 10 pixels outside three edges black, so a shifted or wrongly scaled
    // picture fails.
    expect_near(at(400, 250), expect(255, 0, 0));
    expect_near(at(210, 110), expect(255, 0, 0));
    expect_near(at(590, 390), expect(255, 0, 0));
    expect_near(at(190, 250), expect(0, 0, 0));
    expect_near(at(610, 250), expect(0, 0, 0));
    expect_near(at(400, 410), expect(0, 0, 0));
    expect_near(at(1100, 700), expect(0, 255, 0));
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
  // The cleared background has luma 16, so a value above 100 near the pointer can only come from
  // the cursor.
  int bright = 0;
  for (int y = 480; y < 520; ++y) {
    for (int x = 480; x < 520; ++x) bright += f.pixel_buffer->y[y * f.pixel_buffer->y_stride + x] > 100;
  }
  EXPECT_GT(bright, 10) << "no cursor pixels around the pointer";
}

TEST_F(X11Test, FramesStopWhileNothingChangesAndFollowAChange) {
  Frames frames;
  auto handle = platform_->start_capture(0, 60, 1920, frames.sink());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(frames.wait_for(1));
  // Settled once 300 ms pass without a frame (a loaded machine may deliver late).
  size_t settled = frames.count();
  // At most 20 rounds of 300 ms, about 6 seconds; the check after the loop decides if frames
  // really stopped.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(300ms);
    if (frames.count() == settled) break;
    settled = frames.count();
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(frames.count(), settled) << "frames while the screen stood still";

  fill(10, 10, 50, 50, 0xffffff);
  ASSERT_TRUE(frames.wait_for(settled + 1, 3000ms));
  expect_near(sample(*frames.last().pixel_buffer, 30, 30), expect(255, 255, 255));

  // A pointer move alone changes the picture (the cursor is in it).
  const size_t after_fill = frames.count();
  std::this_thread::sleep_for(100ms);
  XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, 300, 300);
  XSync(d_, 0);
  EXPECT_TRUE(frames.wait_for(after_fill + 1, 3000ms));
  EXPECT_FALSE(handle.value()->error());
}

TEST_F(X11Test, DroppingTheHandleStopsTheSink) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  // The pause keeps a call open for 5 ms, making it likely that the drop below lands in the middle
  // of one.
  auto handle = platform_->start_capture(0, 0, 640, [&](p::Frame) {
    inside = true;
    std::this_thread::sleep_for(5ms);
    ++calls;
    inside = false;
  });
  ASSERT_TRUE(handle) << handle.error();
  std::atomic<bool> drawing{true};
  std::thread painter([&] {
    // The painter thread opens its own connection, so d_ is not used from two threads.
    Display* own = XOpenDisplay(server().xvfb.display().c_str());
    GC gc = XCreateGC(own, DefaultRootWindow(own), 0, nullptr);
    for (unsigned long i = 0; drawing; ++i) {
      // A new colour on each pass gives the capture a change to deliver: i = 1 paints 0x010101, i
      // = 2 paints 0x020202. The mask keeps the value within 24 bits.
      XSetForeground(own, gc, (i * 0x10101) & 0xffffff);
      XFillRectangle(own, DefaultRootWindow(own), gc, 0, 0, 100, 100);
      XSync(own, 0);
      std::this_thread::sleep_for(2ms);
    }
    XFreeGC(own, gc);
    XCloseDisplay(own);
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (calls < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // FAIL returns from the test, and destroying a thread that is still joinable ends the program,
  // so the painter is stopped and joined first.
  if (calls < 5) {
    drawing = false;
    painter.join();
    FAIL() << "no frames while drawing";
  }
  // Dropping the handle must wait for a running sink call: once reset() returns, the locals
  // captured by reference may go away.
  handle->reset();
  EXPECT_FALSE(inside.load());
  const int at_drop = calls;
  // The painter is still drawing here, so a capture that lived on would raise the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), at_drop);
  drawing = false;
  painter.join();
}

// Uses a server of its own, because stopping the shared one would break the other tests.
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
  // Xlib's default handler for a lost connection exits the process, so getting this far also shows
  // that the loss is handled.
  ASSERT_TRUE(handle.value()->error());
  EXPECT_EQ(*handle.value()->error(), "X connection lost");
  // The platform's own connection is gone too; it answers harmlessly.
  EXPECT_TRUE((*made)->screens().empty());
  (*made)->inject(0, p::MouseMove{0.5, 0.5});
  EXPECT_FALSE((*made)->host_state());
}
