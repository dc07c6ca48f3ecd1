/*
 * Serves the application's own pages to the web engine through a custom scheme. register_scheme
 * declares the scheme's rules and must run before the QApplication is constructed; the handler
 * then answers each request, trying the raw route first, then the web channel script from Qt's
 * resources, then the embedded assets.
 */
#include "shell/scheme.h"

#include "app/product.h"
#include "assets/assets.h"
#include "log/log.h"
#include "shell/page_bytes.h"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace vxr::shell {

void register_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(app::kScheme.data(), app::kScheme.size()));
  // Host syntax carries no port, hence the unspecified default port below.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// With a null `ctx` the raw route is skipped and its paths are looked up as assets.
SchemeHandler::SchemeHandler(std::function<std::string()> policy, ShellContext* ctx, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), policy_(std::move(policy)), ctx_(ctx) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != "localhost" || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // True means the job is already taken, even if refused or still waiting, so it must not be
  // answered again here.
  if (ctx_ && serve_raw(*ctx_, job)) return;
  QByteArray body;
  QByteArray mime;
  const QString path = url.path(QUrl::FullyEncoded);
  if (path == "/qwebchannel.js") {
    QFile f(":/qtwebchannel/qwebchannel.js");
    if (!f.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    body = f.readAll();
    mime = "text/javascript";
  } else {
    // The policy is computed for each asset request, so a changed setting takes effect at the next
    // load.
    auto served = app::serve(app::embedded_assets(), path.toStdString(), policy_());
    if (!served) {
      core::log::error("app", "strona {}: {}", path.toStdString(), served.error());
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    body = QByteArray(served->body.data(), static_cast<qsizetype>(served->body.size()));
    mime = QByteArray::fromStdString(served->mime);
  }
  // Parented to the job, the buffer lasts as long as the engine may read from it.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

}  // namespace vxr::shell
