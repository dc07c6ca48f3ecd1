// Serves vxr://localhost/ from the embedded assets, with the page policy in
// every HTML response, Qt's qwebchannel.js for the page library, and the raw
// route of page_bytes.h.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <functional>
#include <string>

namespace vxr::shell {

struct ShellContext;

class SchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  // `policy` gives the policy text for each page as it is served, so a page
  // loaded after a change of the settings gets the policy of the new ones.
  // Called on the GUI thread.
  SchemeHandler(std::function<std::string()> policy, ShellContext* ctx, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::function<std::string()> policy_;
  ShellContext* ctx_;
};

// Registers the scheme (secure, CORS-enabled, host syntax); before QApplication.
void register_scheme();

}  // namespace vxr::shell
