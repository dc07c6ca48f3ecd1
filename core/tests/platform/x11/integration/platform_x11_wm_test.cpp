// The own-window check under a real window manager (Openbox), which puts a
// frame around every client window and keeps _NET_ACTIVE_WINDOW.
#include "platform/x11/platform_x11.h"

#include "eventually.h"
#include "xvfb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/x11/xlib.h"

namespace p = vxr::core::platform;
namespace px = vxr::core::platform_x11;
using namespace std::chrono_literals;
using vxr::test::eventually;

namespace {

class WindowManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new vxr::test::Xvfb();
    ASSERT_FALSE(xvfb_->display().empty());
    d_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_TRUE(d_);
    wm_ = new vxr::test::Child(
        vxr::test::Child::spawn({"openbox", "--sm-disable"}, xvfb_->display()));
    // Managing once it redirects the root's map requests and has announced
    // itself.
    const Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", 0);
    ASSERT_TRUE(eventually([&] {
      XWindowAttributes a{};
      XGetWindowAttributes(d_, DefaultRootWindow(d_), &a);
      return (a.all_event_masks & SubstructureRedirectMask) &&
             px::x11::long_property(d_, DefaultRootWindow(d_), check, XA_WINDOW).has_value();
    })) << "openbox did not start";
    // A window mapped while Openbox still starts up is left unmanaged, so a
    // probe is mapped again until Openbox takes it.
    const Window probe = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    const Atom wm_state = XInternAtom(d_, "WM_STATE", 0);
    ASSERT_TRUE(eventually([&] {
      XUnmapWindow(d_, probe);
      XMapWindow(d_, probe);
      XSync(d_, 0);
      return eventually([&] { return px::x11::has_property(d_, probe, wm_state); }, 500ms);
    })) << "openbox manages no window";
    XDestroyWindow(d_, probe);
    XSync(d_, 0);
  }
  static void TearDownTestSuite() {
    delete wm_;
    if (d_) XCloseDisplay(d_);
    delete xvfb_;
  }

  void SetUp() override {
    auto made = px::create(xvfb_->display());
    ASSERT_TRUE(made) << made.error();
    platform_ = *made;
  }

  // A managed window owned, by its _NET_WM_PID, by `pid`.
  static Window open_window(int x, int y, unsigned long pid) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, 300, 200, 0, 0, 0xffffff);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = 300;
    hints.height = 200;
    XSetWMNormalHints(d_, w, &hints);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", 0), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(d_, w);
    XSync(d_, 0);
    const Atom wm_state = XInternAtom(d_, "WM_STATE", 0);
    EXPECT_TRUE(eventually([&] { return px::x11::has_property(d_, w, wm_state); }))
        << "window not managed";
    EXPECT_TRUE(eventually([&] {
      Window r, parent, *kids = nullptr;
      unsigned n;
      XQueryTree(d_, w, &r, &parent, &kids, &n);
      if (kids) XFree(kids);
      return parent != DefaultRootWindow(d_);
    })) << "window not framed";
    return w;
  }

  static std::pair<int, int> origin(Window w) {
    int x, y;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  static bool is_active(Window w) {
    const Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", 0);
    auto v = px::x11::long_property(d_, DefaultRootWindow(d_), active, XA_WINDOW);
    return v && !v->empty() && v->front() == w;
  }

  // Activates `w` and waits until it stays active (Openbox may still be
  // busy focusing a window mapped just before).
  static void activate(Window w) {
    EXPECT_TRUE(eventually([&] {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", 0);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // from a pager: always honoured
      XSendEvent(d_, DefaultRootWindow(d_), 0, SubstructureRedirectMask | SubstructureNotifyMask,
                 &ev);
      XSync(d_, 0);
      if (!eventually([&] { return is_active(w); }, 1s)) return false;
      std::this_thread::sleep_for(200ms);
      return is_active(w);
    }));
  }

  static p::MouseMove at(int x, int y) { return {x / 1919.0, y / 1079.0}; }

  static inline vxr::test::Xvfb* xvfb_ = nullptr;
  static inline vxr::test::Child* wm_ = nullptr;
  static inline Display* d_ = nullptr;
  p::InjectResult checked(const p::InputEvent& e) {
    return platform_->inject(0, e, p::InjectCheck::kTarget);
  }

  std::shared_ptr<p::Platform> platform_;
};

}  // namespace

TEST_F(WindowManagerTest, PointerEventsOnOwnWindowsAreOwnWindow) {
  const Window own = open_window(100, 100, getpid());
  const Window other = open_window(700, 100, getpid() + 1);
  const auto [ox, oy] = origin(own);
  const auto [tx, ty] = origin(other);

  // Checked and held back where they would land; elsewhere they are injected.
  const p::InputEvent on_own = at(ox + 150, oy + 100);
  EXPECT_EQ(checked(on_own).detail, p::to_text(on_own));
  EXPECT_EQ(checked(on_own).outcome, p::InjectOutcome::kOwnWindow);
  EXPECT_EQ(checked(at(tx + 150, ty + 100)).outcome, p::InjectOutcome::kInjected);
  EXPECT_EQ(checked(at(1800, 1000)).outcome, p::InjectOutcome::kInjected);
  // The frame's title bar above the client belongs to the window too.
  EXPECT_EQ(checked(at(ox + 150, oy - 5)).outcome, p::InjectOutcome::kOwnWindow);

  // Buttons and wheel are checked where the pointer is.
  platform_->inject(0, at(ox + 20, oy + 20), p::InjectCheck::kNone);
  EXPECT_EQ(checked(p::MouseButton{0, true}).outcome, p::InjectOutcome::kOwnWindow);
  EXPECT_EQ(checked(p::Wheel{0, 10}).outcome, p::InjectOutcome::kOwnWindow);
  platform_->inject(0, at(tx + 20, ty + 20), p::InjectCheck::kNone);
  EXPECT_EQ(checked(p::MouseButton{0, true}).outcome, p::InjectOutcome::kInjected);
  platform_->inject(0, p::MouseButton{0, false}, p::InjectCheck::kNone);

  XDestroyWindow(d_, own);
  XDestroyWindow(d_, other);
  XSync(d_, 0);
}

TEST_F(WindowManagerTest, KeysFollowTheActiveWindow) {
  const Window own = open_window(100, 500, getpid());
  const Window other = open_window(700, 500, getpid() + 1);
  const p::InputEvent key = p::Key{"KeyA", {}, true};
  activate(own);
  const auto held_back = checked(key);
  EXPECT_EQ(held_back.outcome, p::InjectOutcome::kOwnWindow);
  EXPECT_EQ(held_back.detail, p::to_text(key));
  activate(other);
  EXPECT_EQ(checked(key).outcome, p::InjectOutcome::kInjected);
  platform_->inject(0, p::Key{"KeyA", {}, false}, p::InjectCheck::kNone);
  XDestroyWindow(d_, own);
  XDestroyWindow(d_, other);
  XSync(d_, 0);
}
