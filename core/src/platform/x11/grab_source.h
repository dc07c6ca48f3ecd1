// The picture source of one monitor for the capture, on its own X
// connection: the monitor's rectangle grabbed with the XFixes cursor drawn
// in, into shared-memory images it reuses once no frame holds them (a plain
// XGetImage where shared memory is unavailable or every image is lent).
//
// Thread contract: used by one thread at a time (the one that opened it,
// then the capture's thread); the frames it hands out may outlive it.
#pragma once

#include "platform/platform.h"
#include "platform/x11/input_model.h"
#include "platform/x11/xlib.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::core::platform_x11 {

class ShmImage;

class Source {
 public:
  // Failure texts: "cannot open X display ...", "unsupported pixel format",
  // "nie znaleziono ekranu" (no monitor at `screen`).
  static std::expected<std::unique_ptr<Source>, std::string> open(const std::string& display,
                                                                  uint32_t screen);
  ~Source();

  Display* display() const { return conn_->get(); }
  const x11::Connection& connection() const { return *conn_; }
  const Bounds& bounds() const { return bounds_; }

  std::expected<void, std::string> set_bounds(const Bounds& b);

  // Finds this capture's monitor again after a screen change: by output
  // name when RandR names it, else by position.
  std::optional<Bounds> locate() const;

  // Grabs the rectangle with the cursor drawn in, into an image no frame
  // holds: the picture is handed over in it, unconverted.
  std::expected<platform::PixelBufferRef, std::string> grab();

  // Has the server write the image the first grab takes, and reads it here:
  // a fresh segment's first write and read fault its pages in on both sides,
  // which can make the first grab of a large screen tens of milliseconds
  // slower than the next.
  void warm_first_image();

 private:
  explicit Source(std::unique_ptr<x11::Connection> c);
  bool add_shm_image();
  // None when shared memory is off, or every image is lent and no more may be made.
  ShmImage* free_shm_image();
  void draw_cursor_in(XImage& img);

  std::unique_ptr<x11::Connection> conn_;
  uint32_t screen_ = 0;
  std::string output_name_;
  Bounds bounds_;
  bool cursor_ = false;
  bool shm_ = false;
  std::vector<std::unique_ptr<ShmImage>> shm_images_;
  bool grow_ = true;  // false once making one more image failed
};

}  // namespace vxr::core::platform_x11
