#include "platform/x11/grab_source.h"

#include "log/log.h"
#include "platform/x11/screens.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace vxr::core::platform_x11 {
namespace {

constexpr std::string_view kTarget = "vxr_core::platform_x11";

struct ImageDeleter {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// Shared-memory images a capture grabs into in turn: one the pump's slot
// holds, one the encoder holds, one to grab into, one to spare. When all are
// lent (a sink that keeps frames), a grab takes a plain image of its own.
constexpr size_t kShmImages = 4;

platform::PixelBufferRef buffer_of(const XImage& img, std::shared_ptr<const void> owner) {
  auto buf = std::make_shared<platform::PixelBuffer>();
  buf->width = uint32_t(img.width);
  buf->height = uint32_t(img.height);
  buf->stride = uint32_t(img.bytes_per_line);
  buf->bgrx = {reinterpret_cast<const uint8_t*>(img.data), size_t(img.bytes_per_line) * img.height};
  buf->owner = std::move(owner);
  return buf;
}

// The memory of a shared-memory image. A frame that holds the picture keeps
// it mapped (also past the capture's end) and marks it lent, so the capture
// grabs into it again only once the last reference has gone.
struct Segment {
  int shmid = -1;
  char* addr = nullptr;
  std::atomic<bool> lent{false};
  ~Segment() {
    if (addr) shmdt(addr);
  }
};

}  // namespace

// A shared-memory image attached to the server; detached with the image, its
// memory unmapped once no frame holds it.
class ShmImage {
 public:
  static std::expected<std::unique_ptr<ShmImage>, std::string> create(Display* d, uint32_t w,
                                                                      uint32_t h) {
    auto img = std::unique_ptr<ShmImage>(new ShmImage(d));
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    const int depth = DefaultDepth(d, DefaultScreen(d));
    img->image_.reset(XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &img->info_, w, h));
    if (!img->image_) return std::unexpected("XShmCreateImage failed");
    const size_t size = size_t(img->image_->bytes_per_line) * h;
    Segment& seg = *img->segment_;
    seg.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (seg.shmid < 0) return std::unexpected("shmget failed");
    void* addr = shmat(seg.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes when both sides detach,
    // also if this process dies.
    shmctl(seg.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return std::unexpected("shmat failed");
    seg.addr = static_cast<char*>(addr);
    img->info_.shmid = seg.shmid;
    img->info_.shmaddr = seg.addr;
    img->image_->data = seg.addr;
    img->info_.readOnly = 0;
    x11::ErrorTrap trap(d);
    XShmAttach(d, &img->info_);
    if (trap.sync()) return std::unexpected("XShmAttach failed");
    img->attached_ = true;
    return img;
  }
  ~ShmImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, 0);
    }
    if (image_) image_->data = nullptr;  // not malloc'ed: XDestroyImage must not free it
  }
  XImage* get() const { return image_.get(); }
  bool lent() const { return segment_->lent.load(std::memory_order_acquire); }

  // The picture now in the image, for a frame; lent until its last reference goes.
  platform::PixelBufferRef lend() {
    segment_->lent.store(true, std::memory_order_relaxed);
    auto seg = segment_;
    auto owner = std::shared_ptr<const void>(seg.get(), [seg](const void*) {
      seg->lent.store(false, std::memory_order_release);
    });
    return buffer_of(*image_, std::move(owner));
  }

 private:
  explicit ShmImage(Display* d) : display_(d) { info_.shmaddr = nullptr; }
  Display* display_;
  XShmSegmentInfo info_{};
  std::shared_ptr<Segment> segment_ = std::make_shared<Segment>();
  ImagePtr image_;
  bool attached_ = false;
};

namespace {

bool is_bgrx(Display* d) {
  const int s = DefaultScreen(d);
  Visual* v = DefaultVisual(d, s);
  const int depth = DefaultDepth(d, s);
  return (depth == 24 || depth == 32) && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
         v->blue_mask == 0xff && ImageByteOrder(d) == LSBFirst;
}

// Draws the premultiplied ARGB cursor over the BGRX picture.
void draw_cursor(XImage* img, const XFixesCursorImage& c, const Bounds& b) {
  const int left = c.x - c.xhot - b.x, top = c.y - c.yhot - b.y;
  for (int cy = 0; cy < c.height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= img->height) continue;
    auto* row = reinterpret_cast<uint8_t*>(img->data + size_t(y) * img->bytes_per_line);
    for (int cx = 0; cx < c.width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= img->width) continue;
      const uint32_t p = static_cast<uint32_t>(c.pixels[size_t(cy) * c.width + cx]);
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = row + size_t(x) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const uint32_t src = (p >> (8 * ch)) & 0xff;
        px[ch] = static_cast<uint8_t>(std::min<uint32_t>(255, src + px[ch] * (255 - a) / 255));
      }
    }
  }
}

}  // namespace

// ---- Source ----------------------------------------------------------------------------

Source::Source(std::unique_ptr<x11::Connection> c) : conn_(std::move(c)) {}

Source::~Source() = default;

std::expected<std::unique_ptr<Source>, std::string> Source::open(const std::string& display,
                                                                 uint32_t screen) {
  auto conn = x11::Connection::open(display);
  if (!conn) return std::unexpected(conn.error());
  auto src = std::unique_ptr<Source>(new Source(std::move(*conn)));
  Display* d = src->conn_->get();
  if (!is_bgrx(d)) return std::unexpected("unsupported pixel format");
  auto mon = monitor_at(d, screen);
  if (!mon || mon->bounds.w == 0 || mon->bounds.h == 0) {
    return std::unexpected("nie znaleziono ekranu");
  }
  src->screen_ = screen;
  src->output_name_ = mon->output_name;
  int ev = 0, err = 0;
  // Both extensions serve a client only after it has named its version.
  int major = 5, minor = 0;
  src->cursor_ = XFixesQueryExtension(d, &ev, &err) && XFixesQueryVersion(d, &major, &minor);
  if (XDamageQueryExtension(d, &ev, &err)) {
    major = 1;
    minor = 1;
    XDamageQueryVersion(d, &major, &minor);
  }
  src->shm_ = XShmQueryExtension(d);
  if (auto r = src->set_bounds(mon->bounds); !r) return std::unexpected(r.error());
  return src;
}

std::expected<void, std::string> Source::set_bounds(const Bounds& b) {
  bounds_ = b;
  // Images still lent keep their memory until their frames go; the server
  // writes into none of them again.
  shm_images_.clear();
  grow_ = true;
  if (shm_ && !add_shm_image()) shm_ = false;
  return {};
}

std::optional<Bounds> Source::locate() const {
  const auto list = monitors(display());
  for (const auto& m : list) {
    if (!output_name_.empty() && m.output_name == output_name_) return m.bounds;
  }
  if (output_name_.empty() && !list.empty()) {
    return (screen_ < list.size() ? list[screen_] : list[0]).bounds;
  }
  return std::nullopt;
}

std::expected<platform::PixelBufferRef, std::string> Source::grab() {
  Display* d = display();
  const Window root = DefaultRootWindow(d);
  x11::ErrorTrap trap(d);
  if (ShmImage* shm = free_shm_image()) {
    if (!XShmGetImage(d, root, shm->get(), bounds_.x, bounds_.y, AllPlanes) || trap.error()) {
      return std::unexpected(conn_->dead() ? "X connection lost" : "XShmGetImage failed");
    }
    draw_cursor_in(*shm->get());
    return shm->lend();
  }
  std::shared_ptr<XImage> plain(
      XGetImage(d, root, bounds_.x, bounds_.y, bounds_.w, bounds_.h, AllPlanes, ZPixmap),
      ImageDeleter{});
  if (!plain || trap.sync()) {
    return std::unexpected(conn_->dead() ? "X connection lost" : "XGetImage failed");
  }
  draw_cursor_in(*plain);
  return buffer_of(*plain, plain);
}

void Source::warm_first_image() {
  if (!shm_ || shm_images_.empty()) return;
  Display* d = display();
  XImage* img = shm_images_.front()->get();
  x11::ErrorTrap trap(d);
  if (!XShmGetImage(d, DefaultRootWindow(d), img, bounds_.x, bounds_.y, AllPlanes) || trap.error()) return;
  const auto page = size_t(sysconf(_SC_PAGESIZE));
  const size_t size = size_t(img->bytes_per_line) * size_t(img->height);
  const volatile char* bytes = img->data;
  for (size_t at = 0; at < size; at += page) (void)bytes[at];
}

bool Source::add_shm_image() {
  auto img = ShmImage::create(display(), bounds_.w, bounds_.h);
  if (!img) {
    log::warn(kTarget, "capture: {}; falling back to XGetImage", img.error());
    return false;
  }
  shm_images_.push_back(std::move(*img));
  return true;
}

ShmImage* Source::free_shm_image() {
  if (!shm_) return nullptr;
  for (auto& img : shm_images_) {
    if (!img->lent()) return img.get();
  }
  if (!grow_ || shm_images_.size() >= kShmImages) return nullptr;
  if (add_shm_image()) return shm_images_.back().get();
  grow_ = false;
  return nullptr;
}

void Source::draw_cursor_in(XImage& img) {
  if (!cursor_) return;
  x11::XPtr<XFixesCursorImage> c(XFixesGetCursorImage(display()));
  if (c) draw_cursor(&img, *c, bounds_);
}

}  // namespace vxr::core::platform_x11
