// The frame counter that latency measurements draw on an X screen and read
// back from each decoded picture: in the top tenth of a w x h screen 16 blocks
// side by side with the value's bits (white = 1, most significant first), in
// the tenth below the same bits inverted. Header-only (Xlib alone) so the X
// probe and the benchmarks can draw it without the test support library;
// Xlib's macros (Status, None, ...) clash with ordinary names, so it goes
// after a file's other headers.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace vxr::test {

inline constexpr int kCounterBits = 16;

struct CounterBlocks {
  std::vector<XRectangle> black, white;
};

// The blocks of `value` for a w x h screen (each block w/16 wide, h/10 high).
inline CounterBlocks counter_blocks(unsigned value, unsigned w, unsigned h) {
  CounterBlocks out;
  const int bw = int(w) / kCounterBits, bh = int(h) / 10;
  for (int b = 0; b < kCounterBits; ++b) {
    const bool bit = (value >> (kCounterBits - 1 - b)) & 1;
    XRectangle top{short(b * bw), 0, (unsigned short)bw, (unsigned short)bh};
    XRectangle bottom{short(b * bw), short(bh), (unsigned short)bw, (unsigned short)bh};
    (bit ? out.white : out.black).push_back(top);
    (bit ? out.black : out.white).push_back(bottom);
  }
  return out;
}

// Fills the blocks on `drawable` through `gc` (its foreground is changed) and
// waits until the server has drawn them.
inline void draw_counter(Display* dpy, Drawable drawable, GC gc, const CounterBlocks& blocks) {
  XSetForeground(dpy, gc, BlackPixel(dpy, DefaultScreen(dpy)));
  XFillRectangles(dpy, drawable, gc, const_cast<XRectangle*>(blocks.black.data()), int(blocks.black.size()));
  XSetForeground(dpy, gc, WhitePixel(dpy, DefaultScreen(dpy)));
  XFillRectangles(dpy, drawable, gc, const_cast<XRectangle*>(blocks.white.data()), int(blocks.white.size()));
  XSync(dpy, False);
}

}  // namespace vxr::test
