// A web page of the application: navigation stays on vxr://localhost;
// http(s) and mailto links, also through window.open, go to the desktop's
// opener (xdg-open) and every other address is refused.
#pragma once

#include <QWebEnginePage>

#include <functional>

namespace vxr::shell {

// Whether `url` is one of the application's own pages.
bool local_url(const QUrl& url);

// Whether a navigation to `url` belongs to the desktop's opener.
bool external_url(const QUrl& url);

// Starts the opener for `url` without a shell and without waiting.
void open_external(const QUrl& url);

class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

}  // namespace vxr::shell
