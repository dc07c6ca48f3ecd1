/*
 * Decides where pages may navigate. A Page loads local addresses, hands external ones to the
 * system's opener and logs the rest. For window.open it returns a PopupCatcher, which loads
 * nothing, so even a local address is refused there.
 */
#include "shell/page.h"

#include "log/log.h"
#include "os/os.h"

#include <QTimer>

namespace vxr::shell {

namespace {

// Catches the first address a window.open() page is sent to, hands it to
// the opener and goes away; the page itself never shows anything.
class PopupCatcher : public QWebEnginePage {
 public:
  explicit PopupCatcher(QWebEngineProfile* profile) : QWebEnginePage(profile) {
    // The catcher has no parent and must delete itself; this covers a popup that is never sent
    // anywhere.
    QTimer::singleShot(10000, this, [this] { deleteLater(); });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (external_url(url)) open_external(url);
    else core::log::warn("app", "odrzucone okno: {}", url.toString().toStdString());
    // Deferred, because the engine is still inside this call.
    deleteLater();
    return false;
  }
};

}  // namespace

bool local_url(const QUrl& url) {
  return url.scheme() == "vxr" && url.host() == "localhost" && url.port() == -1 &&
         url.userInfo().isEmpty();
}

bool external_url(const QUrl& url) {
  const QString s = url.scheme();
  return s == "http" || s == "https" || s == "mailto";
}

void open_external(const QUrl& url) {
  if (!app::os::open_with_system(url.toString(QUrl::FullyEncoded).toStdString())) {
    core::log::warn("app", "brak xdg-open dla {}", url.toString().toStdString());
  }
}

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  if (local_url(url)) return true;
  if (external_url(url)) {
    open_external(url);
  } else {
    core::log::warn("app", "odrzucona nawigacja: {}", url.toString().toStdString());
  }
  return false;
}

QWebEnginePage* Page::createWindow(WebWindowType) { return new PopupCatcher(profile()); }

}  // namespace vxr::shell
