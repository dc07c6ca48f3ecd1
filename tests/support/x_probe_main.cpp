// A line-driven probe of one X server for the end-to-end suites: it draws
// coloured rectangles on the screen, opens a test window whose input events
// it reports, and answers where the pointer is. One JSON object per line on
// stdout; commands on stdin, one a line:
//
//   rect <id> <x> <y> <w> <h> <rrggbb>   an unmanaged window of that colour
//   unrect <id>                          takes it away again
//   window <x> <y> <w> <h>               the test window (one), events follow
//   pointer                              {"pointer":{"x":..,"y":..,"mask":..}}
//   sync                                 {"sync":true} once the server caught up
//   counter <value> <w> <h>              a frame counter over the top fifth of a
//                                        w x h screen, {"counter":v,"at":ms}
//   iconify <text>                       the managed windows whose title holds the
//                                        text, iconified: {"iconified":n}
//   watch <x> <y> <w> <h>                reads a counter off the screen where a
//                                        picture of a counted screen shows at
//                                        x,y (w x h), every 2 ms: each value on
//                                        the screen once, as an event {"event":
//                                        "shown","value":v,"at":ms}
//   unwatch                              stops it: {"watched":reads}
//   count <first> <w> <h> <ms>           the counter from `first` up, a value
//                                        every ms on the probe's own cadence,
//                                        each as an event {"event":"drawn",
//                                        "value":v,"at":ms}
//   uncount                              stops it: {"counted":n}
//
// The counter is 16 blocks side by side in the top tenth, the value's bits
// with white = 1 and the most significant first, and the same bits inverted
// in the tenth below; "at" is the wall clock (ms since the epoch) just before
// it was drawn, and the answer comes once the server has drawn it.
//
// Events of the test window: {"event":"motion"|"press"|"release"|"key"|
// "keyup","x","y","button"|"keysym","state"}.
#include "x_counter.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window test_window = 0;
std::map<std::string, Window> rects;
Window counter_window = 0;
GC counter_gc{};

// The screen picture's counter being read, while w > 0.
struct Watch {
  int x = 0, y = 0, w = 0, h = 0;
  long long reads = 0;
  // A value counts once two reads in a row agree (a read while the screen
  // is half drawn gives a value that was never shown); `at` is the first's.
  long candidate = -1, shown = -1;
  long long candidate_at = 0;
} watch;
constexpr int kWatchMs = 2;

// The counter drawn on a cadence of its own, while every_ms > 0: a driver
// whose own pauses would draw values back to back (each on the screen too
// briefly to be captured) leaves the cadence to the probe.
struct Count {
  unsigned next = 0, w = 0, h = 0;
  long long every_ms = 0, start = 0, n = 0;
} count;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void out(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

unsigned long pixel(const std::string& hex) {
  return std::strtoul(hex.c_str(), nullptr, 16);
}

Window unmanaged(int x, int y, unsigned w, unsigned h, unsigned long colour) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = colour;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, win);
  return win;
}

// The window manager's client windows (_NET_CLIENT_LIST).
std::vector<Window> clients() {
  std::vector<Window> out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type, &format, &n,
                         &after, &data) == Success && data && format == 32) {
    const auto* w = reinterpret_cast<const unsigned long*>(data);
    out.assign(w, w + n);
  }
  if (data) XFree(data);
  return out;
}

std::string title(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  std::string out;
  if (XGetWindowProperty(dpy, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), n);
  }
  if (data) XFree(data);
  return out;
}

// One row of the counter's blocks off the screen as bits (white = 1), or
// false where the row cannot be read.
bool read_row(int row, std::vector<bool>& bits) {
  const int y = watch.y + (2 * row + 1) * watch.h / 20;
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), watch.x, y, unsigned(watch.w), 1, AllPlanes, ZPixmap);
  if (!img) return false;
  bits.clear();
  for (int b = 0; b < vxr::test::kCounterBits; ++b) {
    const unsigned long p = XGetPixel(img, (2 * b + 1) * watch.w / (2 * vxr::test::kCounterBits), 0);
    bits.push_back(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) > 3 * 128);
  }
  XDestroyImage(img);
  return true;
}

void draw_counter_now(unsigned value, unsigned w, unsigned h) {
  const int bw = int(w) / vxr::test::kCounterBits, bh = int(h) / 10;
  if (!counter_window) {
    counter_window = unmanaged(0, 0, unsigned(bw * vxr::test::kCounterBits), unsigned(2 * bh), 0);
    counter_gc = XCreateGC(dpy, counter_window, 0, nullptr);
  }
  XRaiseWindow(dpy, counter_window);
  vxr::test::draw_counter(dpy, counter_window, counter_gc, vxr::test::counter_blocks(value, w, h));
}

// The next value when it is due; the time until the one after.
long long count_step() {
  const long long due = count.start + count.n * count.every_ms;
  const long long now = now_ms();
  if (now < due) return due - now;
  const long long at = now_ms();
  draw_counter_now(count.next, count.w, count.h);
  out(R"({"event":"drawn","value":)" + std::to_string(count.next) + R"(,"at":)" + std::to_string(at) + "}");
  ++count.next;
  ++count.n;
  return std::max(0LL, count.start + count.n * count.every_ms - now_ms());
}

void watch_read() {
  const long long at = now_ms();
  ++watch.reads;
  std::vector<bool> top, bottom;
  long value = 0;
  if (!read_row(0, top) || !read_row(1, bottom)) return;
  for (int b = 0; b < vxr::test::kCounterBits; ++b) {
    if (top[size_t(b)] == bottom[size_t(b)]) {
      watch.candidate = -1;
      return;
    }
    value = value * 2 + (top[size_t(b)] ? 1 : 0);
  }
  if (value != watch.candidate) {
    watch.candidate = value;
    watch.candidate_at = at;
    return;
  }
  if (value == watch.shown) return;
  watch.shown = value;
  out(R"({"event":"shown","value":)" + std::to_string(value) + R"(,"at":)" + std::to_string(watch.candidate_at) + "}");
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op == "rect") {
    std::string id, colour;
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    in >> id >> x >> y >> w >> h >> colour;
    if (auto it = rects.find(id); it != rects.end()) XDestroyWindow(dpy, it->second);
    rects[id] = unmanaged(x, y, w, h, pixel(colour));
    XSync(dpy, False);
    out(R"({"rect":")" + id + "\"}");
  } else if (op == "unrect") {
    std::string id;
    in >> id;
    if (auto it = rects.find(id); it != rects.end()) {
      XDestroyWindow(dpy, it->second);
      rects.erase(it);
    }
    XSync(dpy, False);
    out(R"({"unrect":")" + id + "\"}");
  } else if (op == "window") {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    in >> x >> y >> w >> h;
    if (test_window) XDestroyWindow(dpy, test_window);
    // Unmanaged, so no window manager moves it or keeps the focus from it.
    test_window = unmanaged(x, y, w, h, 0x404040);
    XSelectInput(dpy, test_window,
                 PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    XSetInputFocus(dpy, test_window, RevertToParent, CurrentTime);
    XSync(dpy, False);
    out(R"({"window":)" + std::to_string(test_window) + "}");
  } else if (op == "pointer") {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    out(R"({"pointer":{"x":)" + std::to_string(rx) + R"(,"y":)" + std::to_string(ry) + R"(,"mask":)" +
        std::to_string(mask) + "}}");
  } else if (op == "counter") {
    unsigned value = 0, w = 0, h = 0;
    in >> value >> w >> h;
    const int bw = int(w) / vxr::test::kCounterBits, bh = int(h) / 10;
    if (bw <= 0 || bh <= 0) {
      out(R"({"error":"bad counter size"})");
      return;
    }
    const auto at = now_ms();
    draw_counter_now(value, w, h);
    out(R"({"counter":)" + std::to_string(value) + R"(,"at":)" + std::to_string(at) + "}");
  } else if (op == "iconify") {
    std::string text;
    std::getline(in >> std::ws, text);
    int n = 0;
    for (Window w : clients()) {
      if (text.empty() || title(w).find(text) == std::string::npos) continue;
      XIconifyWindow(dpy, w, DefaultScreen(dpy));
      ++n;
    }
    XSync(dpy, False);
    out(R"({"iconified":)" + std::to_string(n) + "}");
  } else if (op == "watch") {
    Watch w;
    in >> w.x >> w.y >> w.w >> w.h;
    if (w.w < vxr::test::kCounterBits || w.h < 20) {
      out(R"({"error":"bad watch size"})");
      return;
    }
    watch = w;
    out(R"({"watching":true})");
  } else if (op == "count") {
    Count c;
    in >> c.next >> c.w >> c.h >> c.every_ms;
    if (int(c.w) / vxr::test::kCounterBits <= 0 || c.h < 10 || c.every_ms <= 0) {
      out(R"({"error":"bad count"})");
      return;
    }
    c.start = now_ms();
    count = c;
    out(R"({"counting":true})");
  } else if (op == "uncount") {
    const long long n = count.n;
    count = Count{};
    out(R"({"counted":)" + std::to_string(n) + "}");
  } else if (op == "unwatch") {
    const long long reads = watch.reads;
    watch = Watch{};
    out(R"({"watched":)" + std::to_string(reads) + "}");
  } else if (op == "sync") {
    XSync(dpy, False);
    out(R"({"sync":true})");
  } else if (!op.empty()) {
    out(R"({"error":"unknown command"})");
  }
}

void report(XEvent& ev) {
  std::string kind;
  std::string extra;
  int x = 0, y = 0;
  unsigned state = 0;
  switch (ev.type) {
    case MotionNotify:
      kind = "motion";
      x = ev.xmotion.x_root;
      y = ev.xmotion.y_root;
      state = ev.xmotion.state;
      break;
    case ButtonPress:
    case ButtonRelease:
      kind = ev.type == ButtonPress ? "press" : "release";
      x = ev.xbutton.x_root;
      y = ev.xbutton.y_root;
      state = ev.xbutton.state;
      extra = R"(,"button":)" + std::to_string(ev.xbutton.button);
      break;
    case KeyPress:
    case KeyRelease: {
      kind = ev.type == KeyPress ? "key" : "keyup";
      x = ev.xkey.x_root;
      y = ev.xkey.y_root;
      state = ev.xkey.state;
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* name = XKeysymToString(sym);
      extra = R"(,"keysym":")" + std::string(name ? name : "") + "\"";
      break;
    }
    default:
      return;
  }
  out(R"({"event":")" + kind + R"(","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
      R"(,"state":)" + std::to_string(state) + extra + "}");
}

}  // namespace

int main() {
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x-probe: cannot open display\n");
    return 1;
  }
  out(R"({"ready":true})");
  std::string pending;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  long long next_read = 0;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      report(ev);
    }
    int wait = -1;
    if (watch.w > 0) {
      const long long now = now_ms();
      if (now >= next_read) {
        watch_read();
        next_read = now + kWatchMs;
      }
      wait = int(std::max(0LL, next_read - now_ms()));
    }
    if (count.every_ms > 0) {
      const int until = int(count_step());
      wait = wait < 0 ? until : std::min(wait, until);
    }
    if (::poll(fds, 2, wait) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        command(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
