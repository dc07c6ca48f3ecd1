#include "shell/qt_windows.h"

#include "app/product.h"
#include "bridge/gate.h"
#include "shell/bridge.h"
#include "shell/gui_thread.h"
#include "shell/page.h"

#include <QCoreApplication>
#include <QThread>
#include <QEvent>
#include <QWebChannel>
#include <QWebEngineProfile>

#include <algorithm>

namespace vxr::shell {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

WindowView::WindowView(std::string label, QWebEngineProfile* profile, ShellContext* ctx,
                       bool background_throttling)
    : label_(std::move(label)), background_throttling_(background_throttling) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new Page(profile, this);
  bridge_ = new Bridge(ctx, label_, page, this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel);
  setPage(page);
}

void WindowView::hideEvent(QHideEvent* event) {
  // The web view tells the page it is hidden, which slows its timers and
  // stops its drawing; a page that must keep running is not told.
  if (background_throttling_) {
    QWebEngineView::hideEvent(event);
  } else {
    QWidget::hideEvent(event);
  }
}

// The web engine leaves a page its focus and sends it no blur when another
// window comes to the front; the page hears of it from here instead.
void WindowView::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  // A window minimised by the window manager gets no hide event, and the web
  // view keeps its page "visible": the page hears of it from here, so what
  // it animates for the eye can stop.
  if (event->type() == QEvent::WindowStateChange && bridge_ && isMinimized() != minimized_) {
    minimized_ = isMinimized();
    Q_EMIT bridge_->event(QStringLiteral("window-minimized"),
                          minimized_ ? QStringLiteral("{\"minimized\":true}") : QStringLiteral("{\"minimized\":false}"));
  }
  if (event->type() == QEvent::ActivationChange && bridge_) {
    Q_EMIT bridge_->event(QStringLiteral("window-active"),
                          isActiveWindow() ? QStringLiteral("{\"active\":true}") : QStringLiteral("{\"active\":false}"));
  }
}

QtWindows::QtWindows(ShellContext* ctx, QWebEngineProfile* profile, QObject* parent)
    : QObject(parent), ctx_(ctx), profile_(profile) {
  // No new window once the application is on its way out.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { closing_ = true; });
  }
}

void QtWindows::post(std::function<void()> job) {
  QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

std::vector<std::string> QtWindows::labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

WindowView* QtWindows::find(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.data();
}

std::expected<void, std::string> QtWindows::open_now(const app::WindowSpec& spec) {
  if (auto* existing = find(spec.label)) {
    if (spec.focus) {
      existing->show();
      existing->raise();
      existing->activateWindow();
    }
    return {};
  }
  if (spec.label.empty()) return std::unexpected(std::string("okno bez etykiety"));
  const QUrl url(qs(app::kOrigin) + qs(spec.page));
  if (!url.isValid() || url.host() != QStringLiteral("localhost")) {
    return std::unexpected("nieprawidłowy adres okna: " + spec.page);
  }
  if (closing_) return std::unexpected(std::string("aplikacja kończy pracę"));
  auto* view = new WindowView(spec.label, profile_, ctx_, spec.background_throttling);
  view->setWindowTitle(qs(spec.title));
  view->resize(spec.width, spec.height);
  view->setMinimumSize(spec.min_width, spec.min_height);
  if (!spec.focus) view->setAttribute(Qt::WA_ShowWithoutActivating);
  views_[spec.label] = view;
  objects_[spec.label] = view;
  {
    std::lock_guard lock(mutex_);
    labels_.push_back(spec.label);
  }
  const std::string label = spec.label;
  const QObject* object = view;
  connect(view, &QObject::destroyed, this, [this, label, object] { forget(label, object); });
  view->load(url);
  if (spec.visible) view->show();
  if (spec.visible && spec.focus) {
    view->raise();
    view->activateWindow();
  }
  return {};
}

void QtWindows::forget(const std::string& label, const QObject* gone) {
  // By the time a widget announces its end it is no WindowView any more, so
  // the entry is told by the object it was made with, not through its pointer.
  if (auto it = objects_.find(label); it != objects_.end() && it->second == gone) {
    objects_.erase(it);
    views_.erase(label);
  }
  {
    std::lock_guard lock(mutex_);
    labels_.erase(std::remove(labels_.begin(), labels_.end(), label), labels_.end());
  }
  for (const auto& l : closed_listeners_) l(label);
  if (views_.empty()) Q_EMIT allClosed();
}

void QtWindows::on_closed(std::function<void(const std::string&)> listener) {
  closed_listeners_.push_back(std::move(listener));
}

std::expected<void, std::string> QtWindows::open(app::WindowSpec spec) {
  if (QThread::currentThread() == thread()) return open_now(spec);
  // Queued like every other request, so the order of requests holds; the
  // wait for the GUI thread is bounded.
  std::expected<void, std::string> made;
  auto ran = core::runtime::Runner(gui_main_thread()).run([&]() -> core::runtime::Runner::Result {
    made = open_now(spec);
    return {};
  });
  if (!ran) return std::unexpected("okno " + spec.label + ": " + ran.error());
  return made;
}

void QtWindows::show(std::string_view label) {
  post([this, l = std::string(label)] {
    if (auto* v = find(l)) v->show();
  });
}

void QtWindows::hide(std::string_view label) {
  post([this, l = std::string(label)] {
    if (auto* v = find(l)) v->hide();
  });
}

void QtWindows::unminimize(std::string_view label) {
  post([this, l = std::string(label)] {
    if (auto* v = find(l)) v->setWindowState(v->windowState() & ~Qt::WindowMinimized);
  });
}

void QtWindows::focus(std::string_view label) {
  post([this, l = std::string(label)] {
    if (auto* v = find(l)) {
      v->raise();
      v->activateWindow();
    }
  });
}

void QtWindows::set_title(std::string_view label, std::string title) {
  post([this, l = std::string(label), t = std::move(title)] {
    if (auto* v = find(l)) v->setWindowTitle(qs(t));
  });
}

void QtWindows::close_all_but_main() {
  post([this] {
    std::vector<QPointer<WindowView>> others;
    for (const auto& [label, view] : views_) {
      if (label != "main" && view) others.push_back(view);
    }
    for (auto& v : others) {
      if (v) v->close();
    }
  });
}

void QtWindows::emit(std::string name, std::string payload_json, std::optional<std::string> label) {
  post([this, name = std::move(name), payload = std::move(payload_json), label = std::move(label)] {
    const QString n = qs(name), p = qs(payload);
    for (const auto& [l, view] : views_) {
      if (!view || (label && *label != l) || !app::event_delivered(name, l)) continue;
      view->bridge()->deliver_event(n, p);
    }
  });
}

}  // namespace vxr::shell
