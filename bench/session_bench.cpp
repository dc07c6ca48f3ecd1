// One whole viewer session on loopback, timed from the viewer's side: headless
// chromium (tests/viewer) offers to a session engine that shares a private
// Xvfb screen through the X11 platform and OpenH264. Two figures per screen
// size:
//   - offer -> first decoded frame: from the page's offer to the first picture
//     its video element shows. The bench plays the host and admits the viewer
//     as soon as its hello arrives, so admission itself costs nothing here.
//   - frame latency: the bench draws a frame counter on the X screen (big
//     black and white blocks, robust against compression) and notes the wall
//     clock; the page reads the counter back from each decoded picture and
//     notes the wall clock when a value first shows. Both are the same
//     machine's clock.
// Both are split into their stages: the platform and the WebRTC stack are
// wrapped to note when the capture starts and each access unit arrives, and
// the page notes when each picture's last packet came and when it went to the
// compositor. A value that never shows was skipped by the encoder's rate
// control (or replaced before its frame went out). Beside each run, the
// host's own figures from its stats messages while the counter ran (encode
// time, the rate asked of the encoder and the one it made, QP).
//
// Not a Google Benchmark loop: one session per run, reported as
// min/median/p95 over all runs. Needs Xvfb, chromium, node with the tests'
// npm packages, and the right to make a network namespace (root).
//
//   session_bench [--runs N] [--frames N] [--interval-ms N] [--sizes 1280x720,1920x1080] [--log]
//     [--backdrop FILE.xwd] [--load N]
//
// --load N runs N busy processes at normal priority beside each size's runs
// (not while the browser and the screen start); every figure is printed with
// N and the 1-minute load average at its time. The processes die with the
// bench (a parent-death signal; Ctrl-C reaches them too) and are ended after
// the runs. viewer_bench runs this program of the build it measures with a
// load of its own around it, since an older build's takes no --load.
// Started without a terminal, the bench leads a session of its own, as the
// application does (the kernel's session scheduling groups): its load stays
// in the session it was started in, as other programs beside the
// application would, so the bare engine is measured under the same
// scheduling as the application.
//
// The screen is black but for the counter, unless --backdrop puts a still
// picture (an xwd dump of a 24-bit screen, e.g. `xwd -root` of the
// application's host screen, as viewer_bench passes) on it first: the bare
// engine on the same picture as the application, so that a gap left between
// the two comes from what changes on the application's screen or what the
// application does beside, not from what the picture shows.
#include "../core/tests/support/browser_viewer.h"
#include "../core/tests/support/xvfb.h"
#include "identity.h"
#include "log/log.h"
#include "platform/x11/platform_x11.h"
#include "host/host.h"
#include "session/engine.h"
#include "webrtc/webrtc.h"
// Xlib last: its macros clash with names in the headers above.
#include "../core/tests/support/x_counter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = vxr::core::runtime;
namespace s = vxr::core::session;
namespace wr = vxr::core::webrtc;
using namespace std::chrono_literals;

struct Options {
  int runs = 3;
  int frames = 100;
  int interval_ms = 100;
  bool log = false;  // the core's log records on stderr, with times
  std::string backdrop;  // an xwd file drawn on the screen before the sessions
  int load = 0;  // busy processes beside the runs
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1280, 720}, {1920, 1080}};
};

bool parse_sizes(const std::string& text, Options& o) {
  o.sizes.clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    unsigned w = 0, h = 0;
    if (std::sscanf(item.c_str(), "%ux%u", &w, &h) != 2 || w < 64 || h < 64) return false;
    o.sizes.push_back({w, h});
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return !o.sizes.empty();
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](int& out, int min) {
      auto v = value();
      if (!v) return false;
      out = std::atoi(v->c_str());
      return out >= min;
    };
    bool ok = false;
    if (a == "--runs") ok = number(o.runs, 1);
    else if (a == "--frames") ok = number(o.frames, 1);
    else if (a == "--interval-ms") ok = number(o.interval_ms, 10);
    else if (a == "--log") ok = o.log = true;
    else if (a == "--load") ok = number(o.load, 0);
    else if (a == "--backdrop") {
      auto v = value();
      ok = v && !v->empty();
      if (ok) o.backdrop = *v;
    }
    else if (a == "--sizes") {
      auto v = value();
      ok = v && parse_sizes(*v, o);
    }
    if (!ok) return std::nullopt;
  }
  return o;
}

double wall_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Draws the counter (x_counter.h) on the root window over its own X
// connection.
class CounterDrawer {
 public:
  explicit CounterDrawer(const std::string& display, uint32_t w, uint32_t h) : w_(w), h_(h) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  }
  ~CounterDrawer() {
    if (!dpy_) return;
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  CounterDrawer(const CounterDrawer&) = delete;
  CounterDrawer& operator=(const CounterDrawer&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // Puts the picture of an xwd file (a 24-bit screen as `xwd -root` writes
  // it: 32 bits a pixel from Xvfb, 24 from Xorg's dummy driver, whose rows are
  // packed pixels padded to the line length) on the root window at its top
  // left corner; the counter is drawn over it. The error text when the file
  // cannot be used.
  std::optional<std::string> draw_backdrop(const std::string& file) {
    std::vector<char> bytes;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[65536];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      std::fclose(f);
    } else {
      return "cannot read " + file;
    }
    auto field = [&](size_t i) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    };
    if (bytes.size() < 100) return file + ": not an xwd file";
    // header size, version, format, depth, width, height; byte order (7),
    // bits per pixel (11), bytes per line (12), colour count (19)
    const uint32_t header = field(0), version = field(1), format = field(2), depth = field(3);
    const uint32_t w = field(4), h = field(5), order = field(7), bpp = field(11), bpl = field(12), colours = field(19);
    const size_t offset = size_t(header) + size_t(colours) * 12;
    const size_t pixel = bpp / 8;
    if (version != 7 || format != ZPixmap || depth != 24 || order != LSBFirst || w == 0 || h == 0 ||
        (bpp != 24 && bpp != 32) || bpl < pixel * size_t(w) || offset + size_t(bpl) * h > bytes.size())
      return file + ": not a 24-bit xwd picture with 24 or 32 bits a pixel";
    const unsigned dw = std::min(w, w_), dh = std::min(h, h_);
    // Always handed to the server as 32 bits a pixel (BGRX), the layout of
    // its images on both servers.
    std::vector<char> pixels(size_t(w) * h * 4, 0);
    for (uint32_t y = 0; y < h; ++y) {
      const char* from = bytes.data() + offset + size_t(bpl) * y;
      char* to = pixels.data() + size_t(w) * 4 * y;
      for (uint32_t x = 0; x < w; ++x) std::memcpy(to + 4 * size_t(x), from + pixel * x, 3);
    }
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0, pixels.data(), w,
                               h, 32, int(w) * 4);
    if (!img) return "XCreateImage failed";
    img->byte_order = LSBFirst;
    XPutImage(dpy_, root_, gc_, img, 0, 0, 0, 0, dw, dh);
    XSync(dpy_, False);
    img->data = nullptr;  // the vector's
    XDestroyImage(img);
    return std::nullopt;
  }

  // Returns the wall-clock time (ms) at which the drawing was requested; the
  // server has carried it out when this returns.
  double draw(uint16_t value) {
    const auto blocks = vxr::test::counter_blocks(value, w_, h_);
    const double at = wall_ms();
    vxr::test::draw_counter(dpy_, root_, gc_, blocks);
    return at;
  }

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_{};
  uint32_t w_, h_;
};

// The WebRTC stack with the moment each access unit reaches it noted (wall
// clock), so a frame's latency splits into the host's part (capture and
// encoding) and the rest (packetising, transport, the browser).
class TimedStack final : public wr::Stack {
 public:
  explicit TimedStack(std::shared_ptr<wr::Stack> inner) : inner_(std::move(inner)) {}

  std::expected<std::shared_ptr<wr::PeerTransport>, wr::Error> create_peer(
      wr::Config config, rt::Executor executor, std::shared_ptr<wr::PeerObserver> observer) override {
    auto peer = inner_->create_peer(std::move(config), std::move(executor), std::move(observer));
    if (!peer) return peer;
    return std::make_shared<Peer>(std::move(*peer), *this);
  }

  // Wall-clock times of the units pushed since the last call.
  std::vector<double> take_pushes() {
    std::lock_guard lock(mutex_);
    return std::exchange(pushes_, {});
  }

 private:
  class Peer final : public wr::PeerTransport, wr::VideoSink {
   public:
    Peer(std::shared_ptr<wr::PeerTransport> inner, TimedStack& owner) : inner_(std::move(inner)), owner_(owner) {}
    rt::Task<std::expected<std::string, wr::Error>> answer(std::string offer_sdp) override {
      return inner_->answer(std::move(offer_sdp));
    }
    std::expected<void, wr::Error> add_remote_candidate(const wr::IceCandidate& c) override {
      return inner_->add_remote_candidate(c);
    }
    wr::VideoSink& video() override { return *this; }
    rt::Task<wr::StatsReport> stats() override { return inner_->stats(); }
    void close() override { inner_->close(); }
    bool push(const wr::AccessUnit& unit) override {
      const double at = wall_ms();
      const bool ok = inner_->video().push(unit);
      std::lock_guard lock(owner_.mutex_);
      owner_.pushes_.push_back(at);
      return ok;
    }

   private:
    std::shared_ptr<wr::PeerTransport> inner_;
    TimedStack& owner_;
  };

  std::shared_ptr<wr::Stack> inner_;
  std::mutex mutex_;
  std::vector<double> pushes_;
};

// The platform with the first moments of each capture noted (wall clock):
// when the session asked for it, when it was running, when its first frame
// came. Everything else passes straight through.
class TimedPlatform final : public vxr::core::platform::Platform {
 public:
  explicit TimedPlatform(vxr::core::platform::PlatformPtr inner) : inner_(std::move(inner)) {}

  struct CaptureTimes {
    double asked = -1, running = -1, first_frame = -1;
  };
  // The times of the first capture since the last call.
  CaptureTimes take_times() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

  std::expected<vxr::core::platform::CaptureHandle, std::string> start_capture(
      uint32_t screen, uint32_t fps, uint32_t max_width, vxr::core::platform::FrameSink sink) override {
    const double asked = wall_ms();
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto timed = [this, first, sink = std::move(sink)](vxr::core::platform::Frame frame) {
      if (first->exchange(false)) {
        std::lock_guard lock(mutex_);
        if (times_.first_frame < 0) times_.first_frame = wall_ms();
      }
      sink(std::move(frame));
    };
    auto handle = inner_->start_capture(screen, fps, max_width, std::move(timed));
    std::lock_guard lock(mutex_);
    if (times_.asked < 0) times_ = {asked, wall_ms(), times_.first_frame};
    return handle;
  }

  std::vector<vxr::core::platform::Screen> screens() override { return inner_->screens(); }
  vxr::core::platform::InjectResult inject(uint32_t screen, const vxr::core::platform::InputEvent& e,
                                           vxr::core::platform::InjectCheck check) override {
    return inner_->inject(screen, e, check);
  }
  std::shared_ptr<vxr::core::platform::Clipboard> clipboard() override { return inner_->clipboard(); }
  std::vector<std::string> missing_permissions() override { return inner_->missing_permissions(); }
  std::optional<vxr::core::platform::Screen> combined_screen() override { return inner_->combined_screen(); }
  std::vector<vxr::core::platform::DisplayMode> display_modes(uint32_t screen) override {
    return inner_->display_modes(screen);
  }
  std::expected<void, std::string> set_display_mode(uint32_t screen, uint32_t w, uint32_t h) override {
    return inner_->set_display_mode(screen, w, h);
  }
  void restore_display_mode(uint32_t screen) override { inner_->restore_display_mode(screen); }
  std::optional<std::string> host_state() override { return inner_->host_state(); }
  void wake_display() override { inner_->wake_display(); }
  bool supports_cad() override { return inner_->supports_cad(); }
  std::expected<void, std::string> send_cad() override { return inner_->send_cad(); }

 private:
  vxr::core::platform::PlatformPtr inner_;
  std::mutex mutex_;
  CaptureTimes times_;
};

// The stages of one frame's way, each in ms.
struct Stages {
  std::vector<double> total;      // drawn -> shown in the page
  std::vector<double> host;       // drawn -> its access unit handed to the WebRTC stack
  std::vector<double> sending;    // -> its last packet received by the page (stack, network)
  std::vector<double> decoding;   // -> handed to the compositor (jitter buffer, decoder)
  std::vector<double> showing;    // -> the page's frame callback (compositing)

  void add(const Stages& o) {
    for (auto [to, from] : {std::pair{&total, &o.total}, {&host, &o.host}, {&sending, &o.sending},
                            {&decoding, &o.decoding}, {&showing, &o.showing}})
      to->insert(to->end(), from->begin(), from->end());
  }
};

struct RunResult {
  std::string error{};  // empty on success
  double first_frame_ms = -1;
  // The first frame's way, each from the page's offer: the answer sent, the
  // host's hello note,
  // the capture asked for and running, its first frame, the first access
  // unit handed to the stack.
  double answer_ms = -1, hello_ms = -1, capture_asked_ms = -1, capture_running_ms = -1, captured_ms = -1, first_unit_ms = -1;
  Stages stages{};
  int missing = 0;
  int unreadable = 0;
  std::string decoded_size{};
  nlohmann::json inbound{};  // the page's receiver statistics at the end
  nlohmann::json host{};     // medians of the host's stats messages while the counter ran
};

RunResult failed(std::string why) {
  RunResult r;
  r.error = std::move(why);
  return r;
}

// One session: the page offers, the session answers, the viewer is admitted
// on its hello; then the counter runs.
RunResult run_session(const std::shared_ptr<const s::Engine>& engine, TimedStack& stack,
                      const std::shared_ptr<TimedPlatform>& platform, vxr::test::BrowserViewer& viewer,
                      CounterDrawer& drawer, const Options& opt, int index) {
  auto reloaded = viewer.reload();
  if (!reloaded) return failed("reload: " + reloaded.error());
  if (!viewer.wait_for("window.vxr && document.readyState === 'complete'", 10s)) return failed("page not ready");
  drawer.draw(0);

  auto [stx, srx] = rt::make_queue<vxr::core::proto::SignalOut>();
  auto [ntx, nrx] = rt::make_queue<s::SessionNote>();
  s::SessionParams p;
  p.session = fmt::format("bench-{}", index);
  p.peer = "bench-viewer";
  p.platform = platform;
  p.services = {vxr::core::host::system_desktop_picture(), vxr::core::host::system_diagnostics(), nullptr};
  p.signal_tx = stx;
  p.note_tx = ntx;
  p.identity = std::make_shared<vxr::crypto::identity::HostIdentity>(vxr::crypto::identity::HostIdentity::generate());
  s::CmdSender cmds = s::spawn(engine, std::move(p));

  // The relay: page -> session, session -> page, and the host's part of
  // admission (the viewer is let in on its hello).
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::atomic<double> hello_wall{-1};
  std::atomic<double> answer_wall{-1};
  std::thread to_host([&] {
    while (!stop)
      if (auto sig = viewer.next_signal(50ms)) cmds.send(s::cmd::Signal{*sig});
  });
  std::thread to_page([&, signals = std::move(srx), notes = std::move(nrx)]() mutable {
    while (!stop) {
      bool idle = true;
      if (auto out = signals.try_recv()) {
        idle = false;
        if (auto* sig = std::get_if<vxr::core::proto::SignalOut::Signal>(&out->body)) {
          if (sig->data.is_object() && sig->data.contains("sdp") && answer_wall < 0) answer_wall = wall_ms();
          viewer.signal(sig->data);
        }
      }
      if (auto n = notes.try_recv()) {
        idle = false;
        if (std::holds_alternative<s::note::Hello>(*n)) {
          hello_wall = wall_ms();
          vxr::core::proto::Perm perm;
          perm.input = perm.clipboard = true;
          cmds.send(s::cmd::Authorized{perm});
        } else if (std::holds_alternative<s::note::Closed>(*n)) {
          closed = true;
        }
      }
      if (idle) std::this_thread::sleep_for(1ms);
    }
  });
  auto finish = [&] {
    cmds.send(s::cmd::Close{});
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!closed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    stop = true;
    to_host.join();
    to_page.join();
  };

  (void)stack.take_pushes();
  (void)platform->take_times();
  if (auto started = viewer.eval("vxr.start(), true"); !started) {
    finish();
    return failed("start: " + started.error());
  }
  if (!viewer.wait_for("vxr.state.frames > 0", 20s)) {
    auto state = viewer.eval("({pc: vxr.state.pcState, errors: vxr.state.errors})");
    finish();
    return failed("no decoded frame; page " + (state ? state->dump() : state.error()));
  }
  RunResult r;
  auto first = viewer.eval("({ms: vxr.state.firstFrameAt - vxr.state.offerAt, offer: vxr.state.offerWall})");
  if (first) {
    r.first_frame_ms = (*first)["ms"].get<double>();
    const double offer = (*first)["offer"].get<double>();
    auto since_offer = [offer](double t) { return t < 0 ? -1 : t - offer; };
    r.hello_ms = since_offer(hello_wall);
    r.answer_ms = since_offer(answer_wall);
    const auto capture = platform->take_times();
    r.capture_asked_ms = since_offer(capture.asked);
    r.capture_running_ms = since_offer(capture.running);
    r.captured_ms = since_offer(capture.first_frame);
    if (auto units = stack.take_pushes(); !units.empty()) r.first_unit_ms = since_offer(units.front());
  }

  (void)viewer.eval("vxr.watchCounter(), true");
  std::this_thread::sleep_for(200ms);  // the page reads 0 first
  const auto control_before = viewer.eval("vxr.state.rx.control.length");
  (void)stack.take_pushes();
  std::vector<double> drawn(size_t(opt.frames) + 2, 0);
  auto next = std::chrono::steady_clock::now();
  for (int k = 1; k <= opt.frames; ++k) {
    drawn[size_t(k)] = drawer.draw(uint16_t(k));
    next += std::chrono::milliseconds(opt.interval_ms);
    std::this_thread::sleep_until(next);
  }
  drawn[size_t(opt.frames) + 1] = wall_ms();
  std::this_thread::sleep_for(1s);
  const auto pushes = stack.take_pushes();
  if (auto inbound = viewer.eval("vxr.inbound()")) r.inbound = *inbound;
  // The host's own account of the same frames (its stats messages, one a
  // second): encode time, the rate it was asked for and the one it made, QP.
  if (control_before && control_before->is_number()) {
    auto host = viewer.eval(fmt::format(
        "(() => {{ const m = vxr.state.rx.control.slice({}).filter((x) => x.kind === 'text')"
        ".map((x) => {{ try {{ return JSON.parse(x.data); }} catch {{ return null; }} }})"
        ".filter((x) => x && x.t === 'stats');"
        " const med = (k) => {{ const v = m.map((x) => x[k]).filter((x) => typeof x === 'number').sort((a, b) => a - b);"
        " return v.length ? v[Math.floor((v.length - 1) / 2)] : null; }};"
        " return {{ n: m.length, fps: med('fps'), cap_fps: med('cap_fps'), enc_ms: med('enc_ms'), lat_ms: med('lat_ms'),"
        " target_kbps: med('target_bitrate') === null ? null : Math.round(med('target_bitrate') / 1000),"
        " kbps: med('bitrate') === null ? null : Math.round(med('bitrate') / 1000), qp: med('qp') }}; }})()",
        control_before->get<int>()));
    if (host) r.host = *host;
  }
  auto seen = viewer.eval("({seen: vxr.state.counter.seen, unreadable: vxr.state.counter.unreadable, "
                          "size: vxr.state.counter.size})");
  finish();
  if (!seen) return failed("counter: " + seen.error());
  r.unreadable = (*seen)["unreadable"].get<int>();
  r.decoded_size = (*seen)["size"].get<std::string>();
  for (int k = 1; k <= opt.frames; ++k) {
    const auto& all = (*seen)["seen"];
    auto key = std::to_string(k);
    if (!all.contains(key)) {
      ++r.missing;
      continue;
    }
    const auto& v = all[key];
    const double shown = v["at"].get<double>();
    r.stages.total.push_back(shown - drawn[size_t(k)]);
    // The unit that carries value k is the first one pushed after it was
    // drawn and before the next value (the screen is still in between; the
    // pump's refinement of a still picture comes later than that).
    auto it = std::lower_bound(pushes.begin(), pushes.end(), drawn[size_t(k)]);
    const bool pushed = it != pushes.end() && *it < drawn[size_t(k) + 1];
    if (pushed) r.stages.host.push_back(*it - drawn[size_t(k)]);
    if (!v["received"].is_number() || !v["presented"].is_number()) continue;
    const double received = v["received"].get<double>(), presented = v["presented"].get<double>();
    if (pushed) r.stages.sending.push_back(received - *it);
    r.stages.decoding.push_back(presented - received);
    r.stages.showing.push_back(shown - presented);
  }
  return r;
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  size_t rank = size_t(std::ceil(q * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return "no samples";
  return fmt::format("min {:.0f}  median {:.0f}  p95 {:.0f}  max {:.0f} ms (n={})", v.front(), percentile(v, 0.5),
                     percentile(v, 0.95), v.back(), v.size());
}

// The receiver's own account: average jitter-buffer and decode time per frame.
std::string receiver_text(const nlohmann::json& in) {
  auto num = [&](const char* k) { return in.contains(k) && in[k].is_number() ? in[k].get<double>() : 0.0; };
  const double emitted = num("jitterBufferEmittedCount"), decoded = num("framesDecoded");
  if (emitted <= 0 || decoded <= 0) return "no receiver statistics";
  return fmt::format("receiver: jitter buffer {:.0f} ms/frame, decode {:.1f} ms/frame, {} frames decoded",
                     1000 * num("jitterBufferDelay") / emitted, 1000 * num("totalDecodeTime") / decoded, decoded);
}

double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// N busy processes, made stopped at the start (before the bench leaves its
// session, so they stay in the one it was started in) and run only between
// run() and pause(); killed at destruction. Forked from the main thread,
// which lives to the end: the parent-death signal is tied to the forking
// thread.
class BusyLoad {
 public:
  explicit BusyLoad(int n) : n_(n) {
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        raise(SIGSTOP);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) {
        waitpid(pid, nullptr, WUNTRACED);  // stopped
        pids_.push_back(pid);
      }
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  void run() {
    for (pid_t pid : pids_) kill(pid, SIGCONT);
  }
  void pause() {
    for (pid_t pid : pids_) kill(pid, SIGSTOP);
  }

  // "load N (loadavg X)" for beside a figure.
  std::string text() const { return fmt::format("load {} (loadavg {:.2f})", n_, load_average()); }

 private:
  int n_;
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse(argc, argv);
  if (!opt) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--frames N] [--interval-ms N] [--sizes WxH[,WxH...]] [--log] "
                 "[--backdrop FILE.xwd] [--load N]\n",
                 argv[0]);
    return 2;
  }
  if (opt->log) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%H:%M:%S.%e %n: %v");
    vxr::core::log::install(sink, vxr::core::log::Level::Debug);
  }
  // Before any thread exists: the namespace is the process's, not a thread's.
  if (auto netns = vxr::test::enter_loopback_netns(); !netns) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", netns.error().c_str());
    return 1;
  }
  BusyLoad load(opt->load);
  if (!isatty(STDIN_FILENO) && !isatty(STDOUT_FILENO) && !isatty(STDERR_FILENO)) (void)setsid();
  auto stack = wr::Stack::create();
  if (!stack) {
    std::fprintf(stderr, "WebRTC stack: %s\n", stack.error().text.c_str());
    return 1;
  }
  auto timed = std::make_shared<TimedStack>(*stack);
  auto viewer = vxr::test::BrowserViewer::launch();
  if (!viewer) {
    std::fprintf(stderr, "browser: %s\n", viewer.error().c_str());
    return 1;
  }
  std::printf("session bench: %d runs x %d counter frames every %d ms; %u cores, %d busy processes beside the runs, "
              "loadavg now %.2f\n",
              opt->runs, opt->frames, opt->interval_ms, std::thread::hardware_concurrency(), opt->load,
              load_average());

  int failures = 0;
  for (auto [w, h] : opt->sizes) {
    vxr::test::Xvfb xvfb(fmt::format("{}x{}x24", w, h));
    if (xvfb.display().empty()) {
      std::fprintf(stderr, "Xvfb %ux%u did not start\n", w, h);
      return 1;
    }
    auto x11 = vxr::core::platform_x11::create(xvfb.display());
    if (!x11) {
      std::fprintf(stderr, "X11 platform: %s\n", x11.error().c_str());
      return 1;
    }
    auto platform = std::make_shared<TimedPlatform>(*x11);
    CounterDrawer drawer(xvfb.display(), w, h);
    if (!drawer.ok()) {
      std::fprintf(stderr, "cannot open %s\n", xvfb.display().c_str());
      return 1;
    }
    if (!opt->backdrop.empty()) {
      if (auto failed = drawer.draw_backdrop(opt->backdrop)) {
        std::fprintf(stderr, "backdrop: %s\n", failed->c_str());
        return 1;
      }
    }
    asio::thread_pool executor(2);
    auto engine = std::make_shared<s::Engine>();
    engine->stack = timed;
    engine->executor = executor.get_executor();
    engine->pool = std::make_shared<rt::BlockingPool>(1);
    engine->local_addresses = {"127.0.0.1"};

    std::vector<double> first, answer, hello, asked, running, captured, first_unit;
    Stages stages;
    int missing = 0, unreadable = 0;
    std::string decoded;
    load.run();
    for (int run = 0; run < opt->runs; ++run) {
      auto r = run_session(engine, *timed, platform, **viewer, drawer, *opt, run);
      if (!r.error.empty()) {
        std::fprintf(stderr, "%ux%u run %d: %s\n", w, h, run + 1, r.error.c_str());
        ++failures;
        continue;
      }
      std::printf("  %ux%u run %d: first frame %.0f ms (answer %.0f, hello %.0f, capture asked %.0f, running %.0f, "
                  "first captured %.0f, first unit %.0f); latency %s, missing %d; %s; host %s; %s\n",
                  w, h, run + 1, r.first_frame_ms, r.answer_ms, r.hello_ms, r.capture_asked_ms, r.capture_running_ms,
                  r.captured_ms, r.first_unit_ms, summary(r.stages.total).c_str(), r.missing,
                  receiver_text(r.inbound).c_str(), r.host.dump().c_str(), load.text().c_str());
      first.push_back(r.first_frame_ms);
      for (auto [to, v] : {std::pair{&answer, r.answer_ms}, {&hello, r.hello_ms}, {&asked, r.capture_asked_ms},
                           {&running, r.capture_running_ms}, {&captured, r.captured_ms}, {&first_unit, r.first_unit_ms}})
        if (v >= 0) to->push_back(v);
      stages.add(r.stages);
      missing += r.missing;
      unreadable += r.unreadable;
      decoded = r.decoded_size;
    }
    const std::string load_text = load.text();
    load.pause();
    executor.join();
    std::printf("%ux%u screen%s, decoded %s; %s at the end of the runs\n", w, h,
                opt->backdrop.empty() ? "" : " with the backdrop", decoded.c_str(), load_text.c_str());
    auto line = [](const char* label, const std::vector<double>& v) {
      std::printf("  %-36s %s\n", label, summary(v).c_str());
    };
    line("offer -> first decoded frame", first);
    line("  offer -> answer sent", answer);
    line("  offer -> hello at the host", hello);
    line("  offer -> capture asked for", asked);
    line("  offer -> capture running", running);
    line("  offer -> first frame captured", captured);
    line("  offer -> first unit to the stack", first_unit);
    line("frame latency (drawn -> shown)", stages.total);
    line("  drawn -> unit to the stack", stages.host);
    line("  -> its last packet in the page", stages.sending);
    line("  -> handed to the compositor", stages.decoding);
    line("  -> the page's frame callback", stages.showing);
    std::printf("  %d values never shown, %d pictures unreadable\n", missing, unreadable);
    std::fflush(stdout);
  }
  std::printf("load at the end %.1f\n", load_average());
  return failures == 0 ? 0 : 1;
}
