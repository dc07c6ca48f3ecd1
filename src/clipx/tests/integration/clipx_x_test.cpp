// The clipboard bridge on a real X server: the shell's Qt clipboard back end
// serving CLIPBOARD, and xclip as another program of the user. The tests run
// on a worker thread, as the bridge's pool threads do, while the main thread
// runs the Qt event loop that serves the clipboard.
#include "clipx/clipx.h"

#include "png/png.h"
#include "log_capture.h"
#include "shell/gui_thread.h"
#include "temp_dir.h"
#include "xvfb.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vxr::app::clipx {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string g_display;

// Runs xclip with `args`; `input` goes to its standard input. Returns its
// output. A setting xclip stays in the background serving the selection
// until another program takes it, so it is not waited for.
std::string xclip_out(const std::vector<std::string>& args) {
  std::string cmd = "DISPLAY=" + g_display + " timeout 5 xclip -selection clipboard";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " -o 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void xclip_in(const std::string& target, const std::string& input) {
  std::string cmd = "DISPLAY=" + g_display + " xclip -selection clipboard -t '" + target + "' -i";
  if (FILE* p = ::popen(cmd.c_str(), "w")) {
    std::fwrite(input.data(), 1, input.size(), p);
    ::pclose(p);  // xclip forks its server and the foreground part exits
  }
  // The forked server takes the selection a moment later: until it serves
  // `input`, the previous owner still answers.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (xclip_out({"-t", target}) != input && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
}

std::string encode(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  image.save(&buf, format, 95);
  return out.toStdString();
}

QImage test_image() {
  QImage img(16, 8, QImage::Format_RGBA8888);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) img.setPixelColor(x, y, QColor(x * 16, y * 32, 200, 255));
  }
  return img;
}

class ClipxX : public testing::Test {
 protected:
  ClipxX() {
    Options o;
    o.clipboard = shell::make_qt_clipboard();
    o.receive_root = [this] { return std::expected<stdfs::path, std::string>(tmp_ / "Orvane"); };
    clipx_ = std::make_unique<ClipX>(std::move(o));
  }
  test::TempDir tmp_;
  std::unique_ptr<ClipX> clipx_;
};

TEST_F(ClipxX, EmptyClipboardThenTextBothWays) {
  EXPECT_FALSE(clipx_->clip_read());
  EXPECT_EQ(clipx_->image_get(), "");
  ASSERT_TRUE(clipx_->clip_write("zażółć 1"));
  EXPECT_EQ(xclip_out({"-t", "UTF8_STRING"}), "zażółć 1");
  xclip_in("UTF8_STRING", "from xclip ✓");
  EXPECT_EQ(clipx_->clip_read(), "from xclip ✓");
  EXPECT_EQ(clipx_->image_get(), "");  // text only
}

TEST_F(ClipxX, JpegGoesOnAsPngWithItsPixels) {
  const auto jpeg = encode(test_image(), "JPEG");
  auto want = decode_picture(jpeg);
  ASSERT_TRUE(want);
  ASSERT_TRUE(clipx_->image_set(jpeg));
  const auto png = xclip_out({"-t", "image/png"});
  auto got = core::png::png_decode(
      {reinterpret_cast<const uint8_t*>(png.data()), png.size()});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, want->width);
  EXPECT_EQ(got->height, want->height);
  EXPECT_EQ(got->rgba, want->rgba);
  EXPECT_FALSE(clipx_->clip_read());  // a picture alone
  auto back = clipx_->image_get();
  ASSERT_TRUE(back.starts_with("\x89PNG"));
}

TEST_F(ClipxX, SizeBoundsLeaveTheClipboardAlone) {
  ASSERT_TRUE(clipx_->clip_write("kept"));
  std::string exact(kMaxPicture, '\0');
  auto attempted = clipx_->image_set(exact);
  ASSERT_FALSE(attempted);
  EXPECT_NE(attempted.error(), "too_large");  // tried, and not a picture
  std::string over(kMaxPicture + 1, '\0');
  EXPECT_EQ(clipx_->image_set(over).error(), "too_large");
  EXPECT_EQ(clipx_->clip_read(), "kept");
}

TEST_F(ClipxX, HugeDeclaredPicturesAreRefusedAtOnce) {
  ASSERT_TRUE(clipx_->clip_write("kept"));
  auto jpeg = encode(test_image(), "JPEG");
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t k : {sof + 5, sof + 7}) {
    jpeg[k] = static_cast<char>(60000 >> 8);
    jpeg[k + 1] = static_cast<char>(60000 & 0xFF);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(clipx_->image_set(jpeg));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // no 14 GB decode
  EXPECT_EQ(clipx_->clip_read(), "kept");
}

TEST_F(ClipxX, PictureWiderThanTheBackEndTakesFailsAndLeavesTheClipboard) {
  ASSERT_TRUE(clipx_->clip_write("kept"));
  // Small as a file and within the decoder's bounds, but past Qt's side.
  const uint32_t w = 40000, h = 1;
  auto png = core::png::png_encode(w, h, std::vector<uint8_t>(size_t{w} * h * 4, 0x7f));
  ASSERT_TRUE(png);
  auto set = clipx_->image_set(std::string(png->begin(), png->end()));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "schowek: obraz 40000x1 za duży (najwyżej 32768 px na bok)");
  EXPECT_EQ(clipx_->clip_read(), "kept");
}

// Pool threads call the back end, one after another and several at once;
// every call is carried out on the GUI thread and answers.
TEST_F(ClipxX, PoolThreadsHandOverToTheGuiThread) {
  boost::asio::thread_pool pool(4);
  for (int i = 0; i < 6; ++i) {
    std::promise<std::pair<bool, std::optional<std::string>>> done;
    auto got = done.get_future();
    boost::asio::post(pool, [&, i] {
      auto written = clipx_->clip_write("pool " + std::to_string(i));
      done.set_value({written.has_value(), clipx_->clip_read()});
    });
    auto [written, read] = got.get();
    EXPECT_TRUE(written);
    EXPECT_EQ(read, "pool " + std::to_string(i));
  }
  std::atomic<int> written{0};
  for (int i = 0; i < 4; ++i) {
    boost::asio::post(pool, [&, i] {
      if (clipx_->clip_write("at once " + std::to_string(i))) ++written;
      (void)clipx_->clip_read();
    });
  }
  pool.join();
  EXPECT_EQ(written.load(), 4);
  const auto last = xclip_out({"-t", "UTF8_STRING"});
  EXPECT_TRUE(last.starts_with("at once ")) << last;
}

// A GUI thread that does not come back within the hand-over's wait: the
// call fails with the reason instead of hanging, and the write it gave up
// is never carried out later.
TEST_F(ClipxX, BusyGuiThreadIsABoundedFailure) {
  ASSERT_TRUE(clipx_->clip_write("kept"));
  std::atomic<bool> busy{true};
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        std::this_thread::sleep_for(core::runtime::kMainThreadWait + 1500ms);
        busy = false;
      },
      Qt::QueuedConnection);
  auto set = clipx_->clip_write("while busy");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "schowek: brak glownej petli zdarzen");
  EXPECT_TRUE(busy.load()) << "the failure came before the GUI thread was free";
  while (busy) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clipx_->clip_read(), "kept");
  EXPECT_EQ(xclip_out({"-t", "UTF8_STRING"}), "kept");
}

TEST_F(ClipxX, ReceivedItemsAsUriListAndOffersFromIt) {
  core::clipxfer::Sha256 sha;
  ASSERT_TRUE(clipx_->recv_begin("w", 1, {{0, "dir one", 0, true}, {1, "a b.txt", 1, false}}));
  ASSERT_TRUE(clipx_->recv_chunk("w", 1, 1, "x"));
  sha.update({reinterpret_cast<const uint8_t*>("x"), 1});
  ASSERT_TRUE(clipx_->recv_file_end("w", 1, 1, sha.finish_hex()));
  auto dir = clipx_->recv_done("w", 1);
  ASSERT_TRUE(dir) << dir.error();
  const auto list = xclip_out({"-t", "text/uri-list"});
  EXPECT_NE(list.find("file://" + *dir + "/dir%20one"), std::string::npos) << list;
  EXPECT_NE(list.find("file://" + *dir + "/a%20b.txt"), std::string::npos) << list;

  tmp_.write("copied/f1", "11");
  tmp_.write("copied/f2", "2");
  xclip_in("text/uri-list", "file://" + (tmp_ / "copied/f1").string() + "\r\nfile://" +
                                (tmp_ / "copied/f2").string() + "\r\n");
  auto offer = clipx_->files("w");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_EQ(offer->size(), 2u);
  EXPECT_EQ((*offer)[0], (OfferItem{0, "f1", 2, false}));
  EXPECT_EQ((*offer)[1], (OfferItem{1, "f2", 1, false}));
  EXPECT_EQ(*clipx_->read("w", 0, 0), "11");
}

}  // namespace
}  // namespace vxr::app::clipx

int main(int argc, char** argv) {
  vxr::test::install_log_capture();
  testing::InitGoogleTest(&argc, argv);
  vxr::test::Xvfb xvfb;
  if (!vxr::test::use_for_qt(xvfb)) return 1;
  vxr::app::clipx::g_display = xvfb.display();
  QGuiApplication app(argc, argv);
  std::atomic<int> rc{1};
  std::thread tests([&] {
    rc = RUN_ALL_TESTS();
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  tests.join();
  return rc;
}
