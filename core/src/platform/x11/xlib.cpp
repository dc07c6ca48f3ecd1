/*
 * Opens and closes X connections and routes their errors so that neither a protocol error nor a
 * lost connection ends the process. Protocol errors reach one process-wide handler, which searches
 * the current thread's chain of traps for the same display. A lost connection sets a flag shared
 * with its Connection. The property readers trap their own request, so a vanished window gives a
 * negative answer.
 */
#include "platform/x11/xlib.h"

#include "log/log.h"

#include <fmt/format.h>

#include <mutex>

namespace vxr::core::platform_x11::x11 {
namespace {

constexpr std::string_view kTarget = "vxr_core::platform_x11";

thread_local ErrorTrap* current_trap = nullptr;

// Installed once for the process; errors outside any trap are logged and
// ignored instead of ending the process.
int untrapped_handler(Display* d, XErrorEvent* e);

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(untrapped_handler);
    // Called for a lost connection; returning lets the per-display exit
    // handler below decide, which keeps the process alive.
    XSetIOErrorHandler([](Display*) { return 0; });
  });
}

}  // namespace

int trap_handler(Display* d, XErrorEvent* e) {
  // Innermost trap first; one for another display is passed over, so nested traps on two
  // connections each get their own errors. The first code is kept.
  for (ErrorTrap* t = current_trap; t; t = t->outer_) {
    if (t->display_ == d) {
      if (t->error_ == 0) t->error_ = e->error_code;
      return 0;
    }
  }
  log::debug(kTarget, "X error {} (request {}.{}) outside a trap", int(e->error_code),
             int(e->request_code), int(e->minor_code));
  return 0;
}

namespace {
int untrapped_handler(Display* d, XErrorEvent* e) { return trap_handler(d, e); }
}  // namespace

void XFreeDeleter::operator()(void* p) const {
  if (p) XFree(p);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& name) {
  install_handlers();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    return std::unexpected(fmt::format("cannot open X display \"{}\"", name.empty() ? "$DISPLAY" : name));
  }
  auto dead = std::make_shared<std::atomic<bool>>(false);
  // The flag outlives the Display: Xlib keeps the pointer we give it.
  auto* flag = new std::shared_ptr<std::atomic<bool>>(dead);
  XSetIOErrorExitHandler(
      d,
      [](Display*, void* p) {
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(p))->store(true);
        log::warn(kTarget, "X connection lost");
      },
      flag);
  auto conn = std::unique_ptr<Connection>(new Connection(d, dead));
  conn->flag_holder_ = flag;
  return conn;
}

// Closing comes first: XCloseDisplay may still talk to the server and run the exit handler, which
// reads the holder deleted after it.
Connection::~Connection() {
  XCloseDisplay(display_);
  delete static_cast<std::shared_ptr<std::atomic<bool>>*>(flag_holder_);
}

Window Connection::root() const { return DefaultRootWindow(display_); }

// Traps form a stack, so they must be destroyed in reverse order on the thread that made them.
ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  install_handlers();
  current_trap = this;
}

ErrorTrap::~ErrorTrap() { current_trap = outer_; }

int ErrorTrap::sync() {
  // Errors arrive asynchronously; this round trip brings in those of requests already sent. The 0
  // keeps queued events.
  XSync(display_, 0);
  return error_;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, 0); }

std::optional<std::vector<unsigned long>> long_property(Display* d, Window w, Atom property,
                                                        Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(d);
  // Reads at most 65536 values. The call waits for its reply, so an error is already in the trap
  // without a sync.
  int rc = XGetWindowProperty(d, w, property, 0, 1 << 16, 0, type, &actual, &format, &count, &rest,
                              &data);
  XPtr<unsigned char> owned(data);
  if (rc != 0 || trap.error() || actual != type || format != 32 || !data) return std::nullopt;
  // Xlib hands 32-bit properties over as longs.
  auto* values = reinterpret_cast<unsigned long*>(data);
  return std::vector<unsigned long>(values, values + count);
}

bool has_property(Display* d, Window w, Atom property) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(d);
  // Length 0 fetches no data; the returned type alone decides, being 0 for a missing property.
  int rc = XGetWindowProperty(d, w, property, 0, 0, 0, AnyPropertyType, &actual, &format, &count,
                              &rest, &data);
  XPtr<unsigned char> owned(data);
  return rc == 0 && !trap.error() && actual != 0;
}

}  // namespace vxr::core::platform_x11::x11
