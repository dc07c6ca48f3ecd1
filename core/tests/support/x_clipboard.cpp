/*
 * Turns blocking clipboard calls from any thread into work for one loop thread that owns the X
 * connection. A call queues a job and waits; the loop runs the jobs, handles X events and expires
 * reads that take too long. Setting text claims the selection and later answers other clients'
 * requests from the stored copy. Reading another owner's text spans several loop passes: the job
 * sends the request, and a later event or the deadline delivers the result.
 */
#include "x_clipboard.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vxr::test {

using namespace std::chrono_literals;

// Everything that touches the Display runs on `thread`; other threads hand
// it work through `jobs` and wait on `cv`.
struct XClipboard::Impl {
  // Filled in by open() before the thread starts and not changed afterwards, so reading these
  // needs no lock.
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, property = 0;

  // Guards `jobs` and `stopping`.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  // Loop-thread state.
  std::optional<std::string> owned;  // our text while we hold the selection
  // True from the request until finish(); one conversion runs at a time, with on_converted as its
  // waiting caller.
  bool converting = false;
  std::optional<std::string> converted;
  std::chrono::steady_clock::time_point convert_deadline;
  std::function<void(std::optional<std::string>)> on_converted;

  void run() {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    for (;;) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // Swapped out so that jobs run without the mutex and other threads can go on queuing.
        now.swap(jobs);
      }
      for (auto& job : now) job();
      // Xlib may have read events into its own queue during a job's round trip, where poll() on
      // the socket would not see them; XPending counts those too.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (converting && std::chrono::steady_clock::now() > convert_deadline) finish(std::nullopt);
      XFlush(dpy);
      // Nothing wakes the poll for a new job or for stopping, so the 10 ms timeout bounds that
      // delay.
      poll(&p, 1, 10);
    }
  }

  void finish(std::optional<std::string> text) {
    converting = false;
    // The state is cleared before the callback runs, so a new read can start as soon as this one
    // is answered.
    auto done = std::move(on_converted);
    on_converted = nullptr;
    if (done) done(std::move(text));
  }

  void handle(XEvent& ev) {
    if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
      // Another client took the selection, so later reads must ask it instead of returning our old
      // text.
      owned.reset();
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionNotify && converting) {
      // None here is the owner's refusal to convert.
      if (ev.xselection.property == None) {
        finish(std::nullopt);
        return;
      }
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<std::string> text;
      // The length counts 32-bit units, so 1 << 24 allows 64 MiB. True deletes the property once
      // it is read to the end. Only 8-bit data is taken as text.
      if (XGetWindowProperty(dpy, win, property, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          format == 8) {
        text = std::string(reinterpret_cast<char*>(data), count);
      }
      if (data) XFree(data);
      finish(std::move(text));
    }
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Stays None, meaning refused, unless a branch below stores data; the reply goes out either
    // way, so the requestor is not left waiting.
    reply.property = None;
    // Older clients may name no property; by convention the target's atom then serves as one.
    const Atom prop = req.property == None ? req.target : req.property;
    if (owned && req.selection == clipboard) {
      if (req.target == targets) {
        // Format 32 makes Xlib read an array of longs, which is what Atom is, so the list can be
        // passed as it stands.
        Atom list[] = {targets, utf8, XA_STRING};
        XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
        reply.property = prop;
      } else if (req.target == utf8 || req.target == XA_STRING) {
        XChangeProperty(dpy, req.requestor, prop, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned->data()),
                        static_cast<int>(owned->size()));
        reply.property = prop;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // Runs `job` on the loop thread and waits for it.
  template <class T>
  T call(std::function<void(std::function<void(T)>)> job) {
    // These locals are captured by reference, which holds because this frame waits until the
    // result is set. The job must call its callback once, at once or later from the loop. Calling
    // this on the loop thread would block it forever, and no call may be under way when the object
    // is destroyed.
    std::mutex m;
    std::condition_variable done_cv;
    std::optional<T> result;
    {
      std::lock_guard lock(mutex);
      jobs.push_back([&] {
        job([&](T value) {
          std::lock_guard l(m);
          result = std::move(value);
          done_cv.notify_all();
        });
      });
    }
    std::unique_lock lock(m);
    done_cv.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
};

std::shared_ptr<XClipboard> XClipboard::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.c_str());
  if (!impl->dpy) return nullptr;
  // Never mapped; it only owns the selection and receives converted data.
  impl->win = XCreateSimpleWindow(impl->dpy, DefaultRootWindow(impl->dpy), 0, 0, 1, 1, 0, 0, 0);
  impl->clipboard = XInternAtom(impl->dpy, "CLIPBOARD", False);
  impl->utf8 = XInternAtom(impl->dpy, "UTF8_STRING", False);
  impl->targets = XInternAtom(impl->dpy, "TARGETS", False);
  impl->property = XInternAtom(impl->dpy, "VXR_TEST_CLIP", False);
  XFlush(impl->dpy);
  // The Impl stays at its heap address when the unique_ptr moves into the XClipboard, so the
  // thread's pointer remains valid.
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<XClipboard>(new XClipboard(std::move(impl)));
}

XClipboard::XClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XClipboard::~XClipboard() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // The thread uses the display until it ends, so the join comes before the window and connection
  // go.
  impl_->thread.join();
  XDestroyWindow(impl_->dpy, impl_->win);
  XCloseDisplay(impl_->dpy);
}

std::optional<std::string> XClipboard::clipboard_text() {
  Impl* d = impl_.get();
  return d->call<std::optional<std::string>>([d](auto done) {
    if (d->owned) return done(d->owned);
    // With no owner, or with another read still converting, the answer is none at once.
    if (XGetSelectionOwner(d->dpy, d->clipboard) == None || d->converting) return done(std::nullopt);
    d->converting = true;
    d->convert_deadline = std::chrono::steady_clock::now() + 2s;
    d->on_converted = std::move(done);
    // The job returns with its caller still waiting; handle() or the deadline in run() finishes
    // the read.
    XConvertSelection(d->dpy, d->clipboard, d->utf8, d->property, d->win, CurrentTime);
  });
}

std::expected<void, std::string> XClipboard::set_clipboard_text(const std::string& text) {
  Impl* d = impl_.get();
  const bool taken = d->call<bool>([d, text](auto done) {
    d->owned = text;
    XSetSelectionOwner(d->dpy, d->clipboard, d->win, CurrentTime);
    // XSetSelectionOwner reports no result, so the owner is read back to learn whether the claim
    // took.
    if (XGetSelectionOwner(d->dpy, d->clipboard) != d->win) d->owned.reset();
    done(d->owned.has_value());
  });
  if (!taken) return std::unexpected("the CLIPBOARD could not be taken");
  return {};
}

}  // namespace vxr::test
