// The interfaces through which the core reaches the operating system, and the
// plain records that cross them. The host creates exactly one Platform per
// host start and shares it with every session, its clipboard and transfer
// state and its video pump.
//
// Thread contract: every operation may run on any thread, several at once.
// Operations never fail towards the core: readers return none, writers drop
// failures (logging at most one warning), injection says what it did; only
// start_capture, set_display_mode (and change_held_mode, which makes it),
// send_cad and the clipboard's setters return a failure text.
// A screen index is a position in the list of screens(), main display first;
// an index beyond the list means the main display.
#pragma once

#include "platform/holds.h"
#include "proto/screen.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vxr::core::platform {

// ---- input -----------------------------------------------------------------

// Pointer position as fractions of the screen (0 left/top, 1 right/bottom;
// values outside 0..1 are clamped when used).
struct MouseMove {
  double x = 0;
  double y = 0;
};
// button: 0 left, 1 middle, 2 and above right.
struct MouseButton {
  uint8_t button = 0;
  bool down = false;
};
// Scroll distances in web-page pixels: positive dy scrolls down, positive dx right.
struct Wheel {
  double dx = 0;
  double dy = 0;
};
// A physical key as web keyboard events name it ("KeyA", "ShiftLeft") with the
// names of the modifiers held.
struct Key {
  std::string code;
  std::vector<std::string> mods;
  bool down = false;
};
using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key>;

// The text form used in log lines and as the detail of an InjectResult, e.g.
// `MouseMove { x: 0.25, y: 1.0 }`, `Key { code: "Enter", mods: [], down: false }`.
std::string to_text(const InputEvent& event);

// ---- displays ----------------------------------------------------------------

// One display, main display first (the wire's own type).
using proto::Screen;

// One display mode, width and height in pixels.
using DisplayMode = std::pair<uint32_t, uint32_t>;

// ---- clipboard ---------------------------------------------------------------

struct ClipImage {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> rgba;  // width*height pixels, rows from the top, R G B A
};

// ---- capture -----------------------------------------------------------------

// A captured picture as the screen holds it: rows of 32-bit pixels, bytes
// B G R X, top row first. The capture hands it over unconverted; the encoder
// converts the frames it actually encodes. Immutable once handed to a sink;
// shared by reference counting. `owner` keeps the memory `bgrx` points into
// (a capture's shared-memory image, which the capture reuses only once the
// last reference has gone, or bytes of the buffer's own).
struct PixelBuffer {
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  uint32_t stride = 0;  // bytes per row, at least 4 * width
  std::span<const uint8_t> bgrx;  // stride * height bytes
  std::shared_ptr<const void> owner;
};
using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// A buffer over bytes of its own: `bgrx` holds `height` rows of `stride`
// bytes (4 * width when 0). For pictures made in memory.
PixelBufferRef bgrx_buffer(uint32_t width, uint32_t height, std::vector<uint8_t> bgrx,
                           uint32_t stride = 0);

struct Frame {
  // I420 bytes of width × height when the frame was made as such (tests);
  // empty as the frame leaves the capture.
  std::vector<uint8_t> i420;
  std::chrono::steady_clock::time_point captured_at{};
  // The size the frame is encoded at (even): the picture's own size, or
  // smaller when the capture's maximum width scales it down.
  uint64_t width = 0;
  uint64_t height = 0;
  PixelBufferRef pixel_buffer;  // present for every captured frame, at the screen's size
};

// Called with every captured frame, from the capture's own thread; must not
// block for long. Copies share what the callable holds.
using FrameSink = std::function<void(Frame)>;

// Owned by the caller of start_capture. Destroying it stops the capture; no
// sink call happens after the destructor returns.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // The error that ended a running capture, if it died on its own.
  virtual std::optional<std::string> error() const { return std::nullopt; }
};
using CaptureHandle = std::unique_ptr<CaptureSession>;

// What a capture of one screen needs before its first picture (a connection,
// its buffers), made ahead by prepare_capture; it holds no picture. Dropping
// it undoes it.
class PreparedCapture {
 public:
  virtual ~PreparedCapture() = default;
};
using PreparedCaptureRef = std::unique_ptr<PreparedCapture>;

// Output size of a capture of a `w`×`h` display with `max_width`: scaled down
// to max_width when narrower, each side rounded down to even, at least 2.
std::pair<uint32_t, uint32_t> capture_size(uint32_t w, uint32_t h, uint32_t max_width);

// ---- the interfaces ------------------------------------------------------------
// Each part of the operating system the core reaches is one small interface;
// code takes the one it uses. One object per host start implements them all
// (Platform, below).

// Screens and capture: what the session describes and the video pump captures.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual std::vector<Screen> screens() = 0;
  // One capture surface spanning all displays, when the system has one.
  virtual std::optional<Screen> combined_screen() = 0;
  virtual std::expected<CaptureHandle, std::string> start_capture(uint32_t screen, uint32_t fps,
                                                                  uint32_t max_width,
                                                                  FrameSink sink) = 0;
  // Readies a capture of `screen` without taking any picture, so that a
  // start given it begins sooner; blocks like start_capture. None where
  // nothing is worth readying ahead.
  virtual PreparedCaptureRef prepare_capture(uint32_t /*screen*/) { return nullptr; }
  // start_capture with what prepare_capture readied: used when it is for
  // `screen`, dropped otherwise.
  virtual std::expected<CaptureHandle, std::string> start_prepared_capture(uint32_t screen, uint32_t fps,
                                                                           uint32_t max_width, FrameSink sink,
                                                                           PreparedCaptureRef prepared) {
    prepared.reset();
    return start_capture(screen, fps, max_width, std::move(sink));
  }
};

// Whether inject first looks where the event lands.
enum class InjectCheck {
  kNone,    // inject as it is (ups of held downs, a guard switched off)
  kTarget,  // hold the event back when it would land on a window of this process
};

// What inject did with an event.
enum class InjectOutcome {
  kInjected,
  kOwnWindow,  // held back: it would land on a window of this process
  kElevated,   // injected, but it lands on a window injected input may not reach
  kDropped,    // not injected: no such display, no such key, or the display is gone
};

struct InjectResult {
  InjectOutcome outcome = InjectOutcome::kInjected;
  // For kOwnWindow and kElevated: the platform's text (the event's to_text).
  std::string detail;
};

// Mouse and keyboard injection: one call per event.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual InjectResult inject(uint32_t screen, const InputEvent& event, InjectCheck check) = 0;
  // A session injects from begin_input to end_input (one of each per
  // session). Meanwhile the system does not auto-repeat the keys injected:
  // the viewer sends its own repeats.
  virtual void begin_input() {}
  virtual void end_input() {}
};

// The system clipboard: pictures as RGBA, file lists as absolute paths in
// clipboard order (none without a file list). Each setter replaces the whole
// clipboard with one kind of content; on failure the clipboard keeps what it
// had and the text says why (the viewer's page bridge shows it; the core
// drops it). An implementation may block while it hands the work to a thread
// of its own.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::string> clipboard_text() = 0;
  virtual std::expected<void, std::string> set_clipboard_text(const std::string& text) = 0;
  virtual std::optional<ClipImage> clipboard_image() = 0;
  virtual std::expected<void, std::string> set_clipboard_image(uint64_t width, uint64_t height,
                                                               std::vector<uint8_t> rgba) = 0;
  virtual std::optional<std::vector<std::string>> clipboard_files() = 0;
  virtual std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths) = 0;
};

class DisplayModes {
 public:
  virtual ~DisplayModes() = default;
  virtual std::vector<DisplayMode> display_modes(uint32_t screen) = 0;
  virtual std::expected<void, std::string> set_display_mode(uint32_t screen, uint32_t width,
                                                            uint32_t height) = 0;
  virtual void restore_display_mode(uint32_t screen) = 0;

  // Sessions sharing a display change its mode through these: a session's
  // first successful change (`first`) makes it a holder of the display, and
  // the original mode comes back only when the last holder releases it.
  // Blocking; one change or restore at a time.
  std::expected<void, std::string> change_held_mode(uint32_t screen, uint32_t width,
                                                    uint32_t height, bool first);
  // True when this was the last hold and the mode was restored; without a
  // hold nothing happens.
  bool release_held_mode(uint32_t screen);

 private:
  Holds holds_;
};

// The host computer's own state and what the host lacks to serve it.
class HostStatus {
 public:
  virtual ~HostStatus() = default;
  // "locked", "display_off", or none for a normal state.
  virtual std::optional<std::string> host_state() = 0;
  virtual void wake_display() = 0;
  virtual bool supports_cad() = 0;
  virtual std::expected<void, std::string> send_cad() = 0;
  // Names of the permissions the host lacks ("screen_recording", "accessibility").
  virtual std::vector<std::string> missing_permissions() = 0;
};

// The host's one platform object, as its factory makes it: every part above.
// The host hands it out and each user takes its part. The clipboard is an
// object of its own, not a base: on X11 it is the one the application hands
// in, and the platform gives that out instead of passing each call through.
class Platform : public ScreenSource,
                 public InputInjector,
                 public DisplayModes,
                 public HostStatus {
 public:
  // Never null; lives as long as any holder keeps it.
  virtual std::shared_ptr<Clipboard> clipboard() = 0;
};

using PlatformPtr = std::shared_ptr<Platform>;

}  // namespace vxr::core::platform
