/*
 * Gives the core a poster for the GUI thread and a clipboard built on it. Clipboard calls pack
 * their QClipboard work in a lambda and pass it through a Runner made from gui_main_thread(). The
 * lambdas capture by reference, and those that read fill a local of the calling method, which is
 * returned once the Runner is done. Writes report a failed hand-over to the caller; reads log it
 * and return nothing.
 */
#include "shell/gui_thread.h"

#include "log/log.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QThread>
#include <QUrl>

#include <fmt/format.h>

namespace vxr::shell {

namespace {

using core::platform::ClipImage;
using Result = core::runtime::Runner::Result;

class QtClipboard final : public core::platform::Clipboard {
 public:
  // Text that is present but empty comes back as an empty string, not as nullopt.
  std::optional<std::string> clipboard_text() override {
    std::optional<std::string> out;
    read("tekst", [&] {
      const QMimeData* m = QGuiApplication::clipboard()->mimeData();
      if (m && m->hasText()) out = m->text().toStdString();
    });
    return out;
  }

  std::optional<ClipImage> clipboard_image() override {
    std::optional<ClipImage> out;
    read("obraz", [&] {
      const QMimeData* m = QGuiApplication::clipboard()->mimeData();
      if (!m || !m->hasImage()) return;
      QImage img = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888);
      if (img.isNull()) return;
      ClipImage c;
      c.width = static_cast<uint64_t>(img.width());
      c.height = static_cast<uint64_t>(img.height());
      c.rgba.resize(c.width * c.height * 4);
      // Rows are copied one by one, so the result is tightly packed whatever line length QImage
      // uses. With width 3, row 2 starts at byte 2 * 3 * 4 = 24.
      for (int y = 0; y < img.height(); ++y) {
        const auto* row = img.constScanLine(y);
        std::copy(row, row + c.width * 4, c.rgba.begin() + static_cast<ptrdiff_t>(y * c.width * 4));
      }
      out = std::move(c);
    });
    return out;
  }

  std::optional<std::vector<std::string>> clipboard_files() override {
    std::optional<std::vector<std::string>> out;
    read("pliki", [&] {
      const QMimeData* m = QGuiApplication::clipboard()->mimeData();
      if (!m || !m->hasUrls()) return;
      std::vector<std::string> paths;
      for (const QUrl& u : m->urls()) {
        // Web addresses are skipped; a list without one local file reads as no files at all.
        if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
      }
      if (!paths.empty()) out = std::move(paths);
    });
    return out;
  }

  std::expected<void, std::string> set_clipboard_text(const std::string& text) override {
    return run([&] { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); });
  }

  std::expected<void, std::string> set_clipboard_image(uint64_t width, uint64_t height,
                                                       std::vector<uint8_t> rgba) override {
    const ClipImage image{width, height, std::move(rgba)};
    // The product can wrap: 2^62 x 1 with no bytes gives 0 and passes here. The side limit below
    // catches that, and it keeps the int casts in range.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != image.width * image.height * 4) {
      return std::unexpected(std::string("schowek: nieprawidłowy obraz"));
    }
    // Qt's images are bounded to this side; a larger one would not be made.
    if (image.width > kMaxImageSide || image.height > kMaxImageSide) {
      return std::unexpected(fmt::format("schowek: obraz {}x{} za duży (najwyżej {} px na bok)",
                                         image.width, image.height, kMaxImageSide));
    }
    return run([&] {
      // This QImage only borrows the bytes of `image`, which end with this method; copy() gives
      // the clipboard its own.
      QImage img(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                 static_cast<qsizetype>(image.width * 4), QImage::Format_RGBA8888);
      QGuiApplication::clipboard()->setImage(img.copy());
    });
  }

  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths) override {
    auto r = core::runtime::Runner(gui_main_thread()).run([&]() -> Result {
      auto* m = new QMimeData;
      QList<QUrl> urls;
      QByteArray gnome = "copy";
      for (const auto& p : paths) {
        const QUrl u = QUrl::fromLocalFile(QString::fromStdString(p));
        urls.push_back(u);
        gnome += "\n" + u.toEncoded();
      }
      m->setUrls(urls);  // text/uri-list
      m->setData("x-special/gnome-copied-files", gnome);
      QGuiApplication::clipboard()->setMimeData(m);
      return {};
    });
    if (!r) return std::unexpected("schowek: " + r.error());
    return {};
  }

 private:
  static constexpr uint64_t kMaxImageSide = 32768;

  // A read through run(): a failed hand-over reads as an empty clipboard to
  // the caller, so it is logged here.
  template <class F>
  void read(const char* what, F&& f) {
    if (auto r = run(std::forward<F>(f)); !r) core::log::warn("app", "{} ({}) - odczyt pominięty", r.error(), what);
  }

  // `f` on the GUI thread; a failed hand-over (the GUI thread busy past the
  // runner's wait) comes back as the clipboard's failure.
  template <class F>
  Result run(F&& f) {
    auto r = core::runtime::Runner(gui_main_thread()).run([&]() -> Result {
      f();
      return {};
    });
    if (!r) return std::unexpected("schowek: " + r.error());
    return {};
  }
};

}  // namespace

core::runtime::MainThread gui_main_thread() {
  core::runtime::MainThread m;
  // Queued even when called on the GUI thread, so the job runs later from the event loop, not
  // inside post. Without an application the job is dropped silently.
  m.post = [](std::function<void()> job) {
    if (auto* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
    }
  };
  // nullopt means that there is no application to compare with, which differs from being on
  // another thread.
  m.is_current = []() -> std::optional<bool> {
    auto* app = QCoreApplication::instance();
    if (!app) return std::nullopt;
    return QThread::currentThread() == app->thread();
  };
  return m;
}

std::shared_ptr<core::platform::Clipboard> make_qt_clipboard() {
  return std::make_shared<QtClipboard>();
}

}  // namespace vxr::shell
