#include "platform/x11/capture.h"

#include "log/log.h"
#include "platform/x11/grab_source.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {
namespace {

constexpr std::string_view kTarget = "vxr_core::platform_x11";
using SteadyClock = std::chrono::steady_clock;
// How late a picture may be taken against the frame rate's cadence before the
// cadence starts again from it.
constexpr auto kCadenceSlack = std::chrono::milliseconds(3);
// With the server's raw motion events the pointer is looked at when a device
// moves it; a pointer moved by a client (a warp) sends none, so it is also
// looked at this often.
constexpr auto kWarpPoll = std::chrono::milliseconds(500);

class GrabberImpl final : public Grabber {
 public:
  GrabberImpl(std::unique_ptr<Source> src, uint32_t max_width)
      : src_(std::move(src)), max_width_(max_width) {}

  std::expected<platform::Frame, std::string> grab() override {
    auto picture = src_->grab();
    if (!picture) return std::unexpected(picture.error());
    const Bounds& b = src_->bounds();
    const auto [ow, oh] = platform::capture_size(b.w, b.h, max_width_);
    platform::Frame f;
    f.pixel_buffer = std::move(*picture);
    f.captured_at = SteadyClock::now();
    f.width = ow;
    f.height = oh;
    return f;
  }

  Source& source() { return *src_; }

 private:
  std::unique_ptr<Source> src_;
  uint32_t max_width_;
};

// State shared by the handle and the thread, so a handle dropped inside its
// own sink can let the thread finish on its own.
struct Shared {
  std::atomic<bool> stop{false};
  int wake_fd = -1;  // eventfd: the handle's drop wakes the thread's poll
  mutable std::mutex mutex;
  std::optional<std::string> error;
  ~Shared() {
    if (wake_fd >= 0) close(wake_fd);
  }
};

// The root window's damage object and the region its changes are read into.
struct Damage {
  Damage(Display* dd)
      : d(dd),
        damage(XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty)),
        parts(XFixesCreateRegion(d, nullptr, 0)) {}
  Damage(const Damage&) = delete;
  Damage& operator=(const Damage&) = delete;
  Display* d;
  XID damage;
  XserverRegion parts;
  ~Damage() {
    if (parts) XFixesDestroyRegion(d, parts);
    if (damage) XDamageDestroy(d, damage);
  }
};

bool intersects(const XRectangle& r, const Bounds& b) {
  return r.x < b.x + int64_t(b.w) && b.x < r.x + int64_t(r.width) && r.y < b.y + int64_t(b.h) &&
         b.y < r.y + int64_t(r.height);
}

bool inside(int x, int y, const Bounds& b) {
  return x >= b.x && y >= b.y && x < b.x + int64_t(b.w) && y < b.y + int64_t(b.h);
}

// Asks the server for the raw motion of every pointer device (XInput 2.2: raw
// events come to the root window also during another client's grab). Returns
// the extension's opcode, or -1 where the server has no XInput 2.
int select_raw_motion(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return -1;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != 0 || major < 2 || (major == 2 && minor < 2)) return -1;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != 0) return -1;
  return opcode;
}

class Loop {
 public:
  Loop(std::unique_ptr<GrabberImpl> g, std::shared_ptr<Shared> shared, platform::FrameSink sink,
       uint32_t fps, int damage_event, int randr_event, int xi_opcode)
      : grabber_(std::move(g)),
        shared_(std::move(shared)),
        sink_(std::move(sink)),
        interval_(fps ? std::chrono::microseconds(1'000'000 / fps) : std::chrono::microseconds(0)),
        damage_event_(damage_event),
        randr_event_(randr_event),
        xi_opcode_(xi_opcode) {}

  void run(Damage& damage) {
    Display* d = grabber_->source().display();
    const int xfd = ConnectionNumber(d);
    bool dirty = true;  // the first picture goes out at once
    auto next = SteadyClock::now();
    auto pointer_due = next;
    while (!shared_->stop.load()) {
      if (auto r = drain(damage, dirty); !r) return fail(r.error());
      auto now = SteadyClock::now();
      if (xi_opcode_ < 0 || std::exchange(moved_, false) || now >= pointer_due) {
        poll_pointer(dirty);
        pointer_due = now + kWarpPoll;
      }
      now = SteadyClock::now();
      if (dirty && now >= next) {
        auto frame = grabber_->grab();
        if (!frame) return fail(frame.error());
        dirty = false;
        // The next picture is due one interval after this one was due, not
        // after it was taken: the wait below wakes up to a millisecond late,
        // and counting from the wake-up would let the capture fall behind a
        // screen that changes at the frame rate until one of its pictures is
        // replaced before it is taken (one in every few dozen). After a pause
        // (or a grab later than the slack) the cadence starts from now.
        next = std::max(next + interval_, now + interval_ - kCadenceSlack);
        sink_(std::move(*frame));
        continue;
      }
      // The pointer's moves raise no damage. Without raw motion events it is
      // polled at the frame rate (at least 60 times a second when unlimited);
      // with them a still screen sleeps until an event or the warp poll.
      const auto idle = xi_opcode_ < 0
                            ? std::max<SteadyClock::duration>(interval_, std::chrono::milliseconds(16))
                            : pointer_due - now;
      auto wait = std::max<SteadyClock::duration>(dirty ? std::min(next - now, idle) : idle,
                                                  SteadyClock::duration::zero());
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
      const int ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      poll(fds, 2, ms);
      if (fds[0].revents & (POLLHUP | POLLERR)) return fail("X connection lost");
    }
  }

 private:
  std::expected<void, std::string> drain(Damage& damage, bool& dirty) {
    Source& src = grabber_->source();
    Display* d = src.display();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damage_event_ + XDamageNotify) {
        XDamageSubtract(d, damage.damage, 0, damage.parts);
        int n = 0;
        x11::XPtr<XRectangle> rects(XFixesFetchRegion(d, damage.parts, &n));
        for (int i = 0; i < n && !dirty; ++i) dirty = intersects(rects.get()[i], src.bounds());
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
        // Only raw motion is selected: the event says a device moved the
        // pointer, its data is not needed.
        moved_ = true;
      } else if (randr_event_ >= 0 && ev.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        auto b = src.locate();
        if (!b || b->w == 0 || b->h == 0) return std::unexpected("nie znaleziono ekranu");
        const Bounds& cur = src.bounds();
        if (b->x != cur.x || b->y != cur.y || b->w != cur.w || b->h != cur.h) {
          if (auto r = src.set_bounds(*b); !r) return r;
          dirty = true;
        }
      }
    }
    if (src.connection().dead()) return std::unexpected("X connection lost");
    return {};
  }

  void poll_pointer(bool& dirty) {
    Display* d = grabber_->source().display();
    Window root_ret = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &x, &y, &wx, &wy, &mask)) return;
    if (x == px_ && y == py_) return;
    const Bounds& b = grabber_->source().bounds();
    if (inside(x, y, b) || inside(px_, py_, b)) dirty = true;
    px_ = x;
    py_ = y;
  }

  void fail(const std::string& error) {
    log::warn(kTarget, "capture stopped: {}", error);
    std::lock_guard lock(shared_->mutex);
    shared_->error = error;
  }

  std::unique_ptr<GrabberImpl> grabber_;
  std::shared_ptr<Shared> shared_;
  platform::FrameSink sink_;
  std::chrono::microseconds interval_;
  int damage_event_, randr_event_, xi_opcode_;
  bool moved_ = false;  // raw motion since the pointer was last looked at
  int px_ = -1, py_ = -1;
};

class X11Capture final : public platform::CaptureSession {
 public:
  X11Capture(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~X11Capture() override {
    shared_->stop.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(shared_->wake_fd, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // dropped inside the sink: the loop ends after it returns
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Grabber>, std::string> Grabber::create(const std::string& display,
                                                                     uint32_t screen,
                                                                     uint32_t max_width) {
  auto src = Source::open(display, screen);
  if (!src) return std::unexpected(src.error());
  return std::make_unique<GrabberImpl>(std::move(*src), max_width);
}

namespace {

// The set-up of one capture before its thread runs: the source, the damage
// object with its first report dropped, screen changes selected.
class Prepared final : public platform::PreparedCapture {
 public:
  std::unique_ptr<Source> src;
  uint32_t screen = 0;
  int damage_event = 0;
  int randr_event = -1;
  std::unique_ptr<Damage> damage;  // after src: destroyed first, on its connection
};

std::expected<std::unique_ptr<Prepared>, std::string> prepare(const std::string& display, uint32_t screen) {
  auto src = Source::open(display, screen);
  if (!src) return std::unexpected(src.error());
  auto out = std::make_unique<Prepared>();
  out->screen = screen;
  out->src = std::move(*src);
  Display* d = out->src->display();
  int damage_error = 0;
  if (!XDamageQueryExtension(d, &out->damage_event, &damage_error)) {
    return std::unexpected("XDamage unavailable");
  }
  int randr_error = 0;
  if (XRRQueryExtension(d, &out->randr_event, &randr_error)) {
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  } else {
    out->randr_event = -1;
  }
  out->damage = std::make_unique<Damage>(d);
  // A new damage object on a window starts with the whole window damaged;
  // the first frame goes out anyway, so that report is dropped here rather
  // than turned into a second frame.
  XSync(d, 0);
  XDamageSubtract(d, out->damage->damage, 0, 0);
  XSync(d, 0);
  XEvent ev;
  while (XCheckTypedEvent(d, out->damage_event + XDamageNotify, &ev)) {
  }
  // A report dropped here may have been for a change made after the
  // subtraction above: the damage is not empty then, and the server reports
  // only a change from empty. Emptied again, every later change is reported;
  // what changed before is in the first frame, which is grabbed after this.
  XDamageSubtract(d, out->damage->damage, 0, 0);
  return out;
}

}  // namespace

std::expected<platform::PreparedCaptureRef, std::string> prepare_capture(const std::string& display,
                                                                         uint32_t screen) {
  auto made = prepare(display, screen);
  if (!made) return std::unexpected(made.error());
  // Ahead of the start, so not on its path (a capture started cold grabs
  // into the image at once: warming it first would gain nothing there).
  (*made)->src->warm_first_image();
  return platform::PreparedCaptureRef(std::move(*made));
}

std::expected<platform::CaptureHandle, std::string> start_capture(const std::string& display,
                                                                  uint32_t screen, uint32_t fps,
                                                                  uint32_t max_width,
                                                                  platform::FrameSink sink,
                                                                  platform::PreparedCaptureRef prepared) {
  std::unique_ptr<Prepared> ready;
  if (auto* p = dynamic_cast<Prepared*>(prepared.get()); p && p->screen == screen && !p->src->connection().dead()) {
    ready.reset(p);
    (void)prepared.release();
    // Whatever changed since it was readied is in the first frame: a report
    // that came meanwhile is dropped, without a round trip (one still on
    // its way costs one more frame). Looking for reports reads what the
    // server sent so far, which can be one for a change after the
    // subtraction; the server reports only a change from empty, so that
    // dropped report would leave the damage standing with none to follow
    // and the capture would see no change again. Emptied once more, every
    // later change is reported.
    Display* d = ready->src->display();
    XDamageSubtract(d, ready->damage->damage, 0, 0);
    XFlush(d);
    XEvent ev;
    while (XCheckTypedEvent(d, ready->damage_event + XDamageNotify, &ev)) {
    }
    XDamageSubtract(d, ready->damage->damage, 0, 0);
    XFlush(d);
  } else {
    prepared.reset();
    auto made = prepare(display, screen);
    if (!made) return std::unexpected(made.error());
    ready = std::move(*made);
  }
  auto shared = std::make_shared<Shared>();
  shared->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return std::unexpected("eventfd failed");

  // Selected only now: a capture readied ahead reads no events until it
  // starts, and motion would pile up on its connection meanwhile.
  const int xi_opcode = select_raw_motion(ready->src->display());
  auto grabber = std::make_unique<GrabberImpl>(std::move(ready->src), max_width);
  auto loop = std::make_shared<Loop>(std::move(grabber), shared, std::move(sink), fps,
                                     ready->damage_event, ready->randr_event, xi_opcode);
  std::thread t([loop, damage = std::move(ready->damage)]() mutable {
    pthread_setname_np(pthread_self(), "vxr-capture");
    loop->run(*damage);
    damage.reset();  // needs the loop's connection, which goes with the loop
  });
  return std::make_unique<X11Capture>(std::move(shared), std::move(t));
}

}  // namespace vxr::core::platform_x11
