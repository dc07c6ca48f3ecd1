// Serves vxr://localhost/ from the embedded assets, with the page policy in
// every HTML response, and Qt's qwebchannel.js for the page library.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <string>

namespace vxr::shell {

class SchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  SchemeHandler(std::string policy, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::string policy_;
};

// Registers the scheme (secure, CORS-enabled, host syntax); before QApplication.
void register_scheme();

}  // namespace vxr::shell
