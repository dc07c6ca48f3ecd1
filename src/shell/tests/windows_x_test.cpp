// The Qt window layer on a real X server with the application's own pages:
// a hidden window's page is told it is hidden (the web view then slows its
// timers and stops drawing) unless its window is one that must never be
// throttled, a page hears its window minimised and restored, and a window
// that cannot be made says why.
#include "app/product.h"
#include "app/tests/fake_ports.h"
#include "shell/context.h"
#include "shell/notifications.h"
#include "shell/qt_windows.h"
#include "shell/scheme.h"

#include "assets/assets.h"
#include "bridge/dispatch.h"
#include "log_capture.h"
#include "xvfb.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEngineProfile>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

namespace vxr::shell {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` or `limit`; whether `done` came true.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The page's document.visibilityState, read through the page itself.
QString visibility(WindowView* view) {
  QString out;
  bool answered = false;
  view->page()->runJavaScript(QStringLiteral("document.visibilityState"), [&](const QVariant& v) {
    out = v.toString();
    answered = true;
  });
  if (!spin_until([&] { return answered; })) return QStringLiteral("no answer");
  return out;
}

class WindowsX : public testing::Test {
 protected:
  WindowsX() {
    std::vector<std::string> digests;
    for (const auto& d : app::embedded_assets().digests) digests.emplace_back(d);
    profile_->installUrlSchemeHandler(QByteArray(app::kScheme.data(), app::kScheme.size()),
                                      new SchemeHandler([digests] { return app::content_security_policy(digests, true); },
                                                        &ctx_, profile_));
    ctx_.commands = std::make_shared<app::CommandTable>();
    ctx_.notifier = new Notifier(profile_);
    windows_ = std::make_shared<QtWindows>(&ctx_, profile_, nullptr);
    ctx_.windows = windows_.get();
    ctx_.app = std::make_shared<app::App>(test::fake_ports(io_.get_executor(), nullptr, windows_));
  }
  ~WindowsX() override {
    for (const auto& label : windows_->labels()) {
      if (auto* v = windows_->find(label)) v->close();
    }
    spin_until([&] { return windows_->labels().empty(); }, 5s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    windows_.reset();
    delete profile_;
  }

  WindowView* opened(const app::WindowSpec& spec) {
    auto made = windows_->open(spec);
    EXPECT_TRUE(made) << made.error();
    auto* view = windows_->find(spec.label);
    if (!view) return nullptr;
    bool loaded = false;
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    EXPECT_TRUE(spin_until([&] { return loaded; })) << "the page did not load";
    return view;
  }

  core::asio::io_context io_;
  QWebEngineProfile* profile_ = new QWebEngineProfile();
  ShellContext ctx_;
  std::shared_ptr<QtWindows> windows_;
};

TEST_F(WindowsX, HiddenPagesAreToldSoUnlessTheirWindowIsNeverThrottled) {
  for (bool throttling : {true, false}) {
    SCOPED_TRACE(throttling ? "default window" : "never throttled");
    app::WindowSpec spec;
    spec.label = throttling ? "settings" : "viewer-1-1";
    spec.page = "/index.html";
    spec.title = spec.label;
    spec.width = 400;
    spec.height = 300;
    spec.background_throttling = throttling;
    auto* view = opened(spec);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(spin_until([&] { return visibility(view) == "visible"; })) << visibility(view).toStdString();
    view->hide();
    const QString want = throttling ? "hidden" : "visible";
    // Give a wrong state time to show itself before reading the last one.
    spin_until([&] { return visibility(view) != want; }, 1500ms);
    EXPECT_EQ(visibility(view).toStdString(), want.toStdString());
    view->show();
    EXPECT_TRUE(spin_until([&] { return visibility(view) == "visible"; }));
  }
}

// The page hears when its window is minimised and restored (the web view
// keeps a minimised page "visible" when the window manager minimised it).
TEST_F(WindowsX, APageHearsItsWindowMinimisedAndRestored) {
  app::WindowSpec spec;
  spec.label = "settings";
  spec.page = "/index.html";
  spec.title = spec.label;
  spec.width = 400;
  spec.height = 300;
  auto* view = opened(spec);
  ASSERT_NE(view, nullptr);
  const auto heard = [&] {
    QString out;
    bool answered = false;
    view->page()->runJavaScript(QStringLiteral("JSON.stringify(window.__heard ?? null)"), [&](const QVariant& v) {
      out = v.toString();
      answered = true;
    });
    spin_until([&] { return answered; });
    return out.toStdString();
  };
  view->page()->runJavaScript(QStringLiteral(
      "window.__heard = []; window.addEventListener('vxr-minimized', (e) => window.__heard.push(e.detail));"));
  // The page's channel to the shell comes up after the load: minimised
  // until it hears of it.
  ASSERT_TRUE(spin_until([&] {
    view->showMinimized();
    if (spin_until([&] { return heard().find("true") != std::string::npos; }, 500ms)) return true;
    view->showNormal();
    return false;
  })) << heard();
  view->page()->runJavaScript(QStringLiteral("window.__heard = [];"));
  view->showNormal();
  EXPECT_TRUE(spin_until([&] { return heard() == "[false]"; })) << heard();
  view->showMinimized();
  EXPECT_TRUE(spin_until([&] { return heard() == "[false,true]"; })) << heard();
  view->showNormal();
  EXPECT_TRUE(spin_until([&] { return heard() == "[false,true,false]"; })) << heard();
}

TEST_F(WindowsX, AWindowThatCannotBeMadeSaysWhy) {
  app::WindowSpec spec;
  spec.label = "";
  spec.page = "/index.html";
  EXPECT_EQ(windows_->open(spec).error(), "okno bez etykiety");
  spec.label = "viewer-2-1";
  spec.page = "@elsewhere.example/";
  EXPECT_EQ(windows_->open(spec).error(), "nieprawidłowy adres okna: @elsewhere.example/");
  EXPECT_TRUE(windows_->labels().empty());
}

}  // namespace
}  // namespace vxr::shell

int main(int argc, char** argv) {
  vxr::test::install_log_capture();
  testing::InitGoogleTest(&argc, argv);
  vxr::test::Xvfb xvfb;
  if (!vxr::test::use_for_qt(xvfb)) return 1;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
  vxr::shell::register_scheme();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
