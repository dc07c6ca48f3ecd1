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
//   keys                                 {"keys":[keycode, ...]}: the keys down now
//   counter <value> <w> <h>              a frame counter over the top fifth of a
//                                        w x h screen, {"counter":v,"at":ms}
//   iconify <text>                       the managed windows whose title holds the
//                                        text, iconified: {"iconified":n}
//   motion <phase> <w> <h>               a w x h window under the counter filled with
//                                        a gradient moved by 8 phase pixels, so the
//                                        whole screen changes: {"motion":phase}
//   unmotion                             takes it away again
//   origin <text>                        where the client area of the managed window
//                                        whose title holds the text is on the screen:
//                                        {"origin":{"x":..,"y":..}} or {"origin":null}
//   read <x> <y> <w> <h>                 the counter shown in a w x h picture at x, y
//                                        of this screen: {"read":v|null,"at":ms}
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
//   owners                               {"owners":[window, ...]}: who took the CLIPBOARD,
//                                        in order, since the probe started (every
//                                        take, the same owner again too)
//
// The counter is 16 blocks side by side in the top tenth, the value's bits
// with white = 1 and the most significant first, and the same bits inverted
// in the tenth below; "at" is the wall clock (ms since the epoch) just before
// it was drawn, and the answer comes once the server has drawn it.
//
// Events of the test window: {"event":"motion"|"press"|"release"|"key"|
// "keyup","x","y","button"|"keysym","state"}; keys also carry "keycode" and,
// for a press, "text": what the window's input context (the locale's compose
// rules, so dead keys too) makes of it, "" for a dead key it keeps.
#include "x_counter.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <clocale>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
int fixes_event_base = 0;
std::vector<unsigned long> clipboard_owners;
Window test_window = 0;
XIM input_method = nullptr;
XIC input_context = nullptr;
std::map<std::string, Window> rects;
Window counter_window = 0;
GC counter_gc{};
Window motion_window = 0;
Pixmap motion_pixmap = 0;
GC motion_gc{};
constexpr int kMotionPeriod = 512;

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

// A gradient that repeats every kMotionPeriod pixels across, one period wider
// than the screen, so a copy from any offset fills it.
void make_motion(unsigned w, unsigned h) {
  const int screen = DefaultScreen(dpy);
  const unsigned pw = w + kMotionPeriod;
  motion_window = unmanaged(0, 0, w, h, 0);
  motion_pixmap = XCreatePixmap(dpy, motion_window, pw, h, unsigned(DefaultDepth(dpy, screen)));
  motion_gc = XCreateGC(dpy, motion_window, 0, nullptr);
  XImage* img = XGetImage(dpy, motion_pixmap, 0, 0, pw, h, AllPlanes, ZPixmap);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < pw; ++x) {
      const unsigned p = x % kMotionPeriod;
      const unsigned r = p < kMotionPeriod / 2 ? p : kMotionPeriod - 1 - p;
      const unsigned g = y * 255 / std::max(h, 1u);
      const unsigned b = (p + y) % 256;
      XPutPixel(img, int(x), int(y), (r << 16) | (g << 8) | b);
    }
  XPutImage(dpy, motion_pixmap, motion_gc, img, 0, 0, 0, 0, pw, h);
  XDestroyImage(img);
}

// The client area's origin on the screen of the first managed window whose
// title holds `text`.
std::optional<std::pair<int, int>> origin_of(const std::string& text) {
  for (Window w : clients()) {
    if (title(w).find(text) == std::string::npos) continue;
    int x = 0, y = 0;
    Window child = 0;
    if (XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::pair{x, y};
  }
  return std::nullopt;
}

// The counter in a picture shown at x, y in w x h pixels of the screen: the
// middle of each block in both rows, a bit only where the rows disagree.
std::optional<unsigned> read_counter(int x, int y, unsigned w, unsigned h) {
  const int bh = int(h) / 10;
  if (w < unsigned(vxr::test::kCounterBits) || bh <= 0) return std::nullopt;
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, unsigned(2 * bh), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  auto bright = [&](int bit, int row) {
    const double cell = double(w) / vxr::test::kCounterBits;
    unsigned sum = 0, n = 0;
    for (int dy = 3; dy < 7; ++dy)
      for (int dx = 3; dx < 7; ++dx) {
        const unsigned long px = XGetPixel(img, int((bit + dx / 10.0) * cell), row * bh + dy * bh / 10);
        sum += unsigned(((px >> 16) & 255) + ((px >> 8) & 255) + (px & 255)) / 3;
        ++n;
      }
    return sum / n > 128;
  };
  unsigned value = 0;
  std::optional<unsigned> out;
  bool ok = true;
  for (int bit = 0; bit < vxr::test::kCounterBits && ok; ++bit) {
    const bool on = bright(bit, 0);
    ok = on != bright(bit, 1);
    value = value * 2 + (on ? 1 : 0);
  }
  if (ok) out = value;
  XDestroyImage(img);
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
void report(XEvent& ev);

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
    if (input_context) XDestroyIC(input_context);
    input_context = input_method ? XCreateIC(input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                             XNClientWindow, test_window, XNFocusWindow, test_window, nullptr)
                                 : nullptr;
    if (input_context) XSetICFocus(input_context);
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
  } else if (op == "motion") {
    unsigned phase = 0, w = 0, h = 0;
    in >> phase >> w >> h;
    if (w == 0 || h == 0) {
      out(R"({"error":"bad motion size"})");
      return;
    }
    if (!motion_window) make_motion(w, h);
    XCopyArea(dpy, motion_pixmap, motion_window, motion_gc, int(phase * 8 % kMotionPeriod), 0, w, h, 0, 0);
    if (counter_window) XRaiseWindow(dpy, counter_window);
    XSync(dpy, False);
    out(R"({"motion":)" + std::to_string(phase) + "}");
  } else if (op == "unmotion") {
    if (motion_window) {
      XDestroyWindow(dpy, motion_window);
      XFreePixmap(dpy, motion_pixmap);
      XFreeGC(dpy, motion_gc);
      motion_window = 0;
    }
    XSync(dpy, False);
    out(R"({"unmotion":true})");
  } else if (op == "origin") {
    std::string text;
    std::getline(in >> std::ws, text);
    const auto o = origin_of(text);
    out(o ? R"({"origin":{"x":)" + std::to_string(o->first) + R"(,"y":)" + std::to_string(o->second) + "}}"
          : std::string(R"({"origin":null})"));
  } else if (op == "read") {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
    in >> x >> y >> w >> h;
    const auto at = now_ms();
    const auto v = read_counter(x, y, w, h);
    out(R"({"read":)" + (v ? std::to_string(*v) : std::string("null")) + R"(,"at":)" + std::to_string(at) + "}");
  } else if (op == "keys") {
    char map[32] = {};
    XQueryKeymap(dpy, map);
    std::string list;
    for (int k = 8; k < 256; ++k) {
      if (map[k / 8] & (1 << (k % 8))) list += (list.empty() ? "" : ",") + std::to_string(k);
    }
    out(R"({"keys":[)" + list + "]}");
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
  } else if (op == "owners") {
    // Every take the server made before this answer has been reported.
    XSync(dpy, False);
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      report(ev);
    }
    std::string list;
    for (auto w : clipboard_owners) list += (list.empty() ? "" : ",") + std::to_string(w);
    out(R"({"owners":[)" + list + "]}");
  } else if (op == "sync") {
    XSync(dpy, False);
    out(R"({"sync":true})");
  } else if (!op.empty()) {
    out(R"({"error":"unknown command"})");
  }
}

std::string json_text(const std::string& t) {
  std::string o = "\"";
  for (unsigned char c : t) {
    if (c == '"' || c == '\\') o += '\\', o += char(c);
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else o += char(c);
  }
  return o + "\"";
}

// The text a press gives in the test window's input context.
std::string key_text(XKeyEvent& key) {
  char buf[64];
  KeySym sym = 0;
  int status = 0;
  int n = input_context ? Xutf8LookupString(input_context, &key, buf, sizeof buf, &sym, &status)
                        : XLookupString(&key, buf, sizeof buf, &sym, nullptr);
  if (input_context && status != XLookupChars && status != XLookupBoth) n = 0;
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

void report(XEvent& ev) {
  if (fixes_event_base && ev.type == fixes_event_base + XFixesSelectionNotify) {
    clipboard_owners.push_back(reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).owner);
    return;
  }
  if (ev.type == MappingNotify) {
    XRefreshKeyboardMapping(&ev.xmapping);
    return;
  }
  // A dead key the compose rules keep is still reported, with no text.
  const bool kept = XFilterEvent(&ev, 0);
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
      extra = R"(,"keysym":")" + std::string(name ? name : "") + R"(","keycode":)" +
              std::to_string(ev.xkey.keycode);
      if (ev.type == KeyPress) extra += R"(,"text":)" + json_text(kept ? "" : key_text(ev.xkey));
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
  // UTF-8 text and the compose rules of a UTF-8 locale, without an input
  // method server.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x-probe: cannot open display\n");
    return 1;
  }
  // A read that reaches past the screen's edge fails (its answer is null)
  // instead of ending the probe.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XSupportsLocale()) input_method = XOpenIM(dpy, nullptr, nullptr, nullptr);
  if (int error_base = 0, major = 5, minor = 0; XFixesQueryExtension(dpy, &fixes_event_base, &error_base) &&
                                                 XFixesQueryVersion(dpy, &major, &minor)) {
    XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
  } else {
    fixes_event_base = 0;
  }
  XSync(dpy, False);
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
