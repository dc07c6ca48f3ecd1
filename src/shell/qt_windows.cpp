#include "qt_windows.h"

#include "bridge.h"
#include "gate.h"
#include "page.h"
#include "product.h"

#include <QWebChannel>
#include <QWebEngineProfile>

#include <algorithm>

namespace vxr::shell {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

WindowView::WindowView(std::string label, QWebEngineProfile* profile, ShellContext* ctx)
    : label_(std::move(label)) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new Page(profile, this);
  bridge_ = new Bridge(ctx, label_, page, this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel);
  setPage(page);
}

QtWindows::QtWindows(ShellContext* ctx, QWebEngineProfile* profile, QObject* parent)
    : QObject(parent), ctx_(ctx), profile_(profile) {}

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

void QtWindows::open_now(const app::WindowSpec& spec) {
  if (auto* existing = find(spec.label)) {
    if (spec.focus) {
      existing->show();
      existing->raise();
      existing->activateWindow();
    }
    return;
  }
  auto* view = new WindowView(spec.label, profile_, ctx_);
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
  view->load(QUrl(qs(app::kOrigin) + qs(spec.page)));
  if (spec.visible) view->show();
  if (spec.visible && spec.focus) {
    view->raise();
    view->activateWindow();
  }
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

void QtWindows::open(app::WindowSpec spec) {
  post([this, spec = std::move(spec)] { open_now(spec); });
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
