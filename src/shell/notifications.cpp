/*
 * Talks to the desktop's notification server with asynchronous D-Bus calls. Both public requests
 * first pass through capabilities(), which asks the server what it supports and keeps the answer
 * in body_markup_; notify() then uses it to decide on escaping. Watchers are children of the
 * Notifier, so a callback still pending when it is destroyed does not run.
 */
#include "shell/notifications.h"

#include "app/product.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace vxr::shell {

namespace {

QDBusMessage notifications_call(const char* method) {
  return QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", method);
}

}  // namespace

// One pass over the typed text, so the ampersands it adds are not escaped again: "a<b" gives
// "a&lt;b", and a typed "&lt;" gives "&amp;lt;".
QString escape_body_markup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'&') out += QStringLiteral("&amp;");
    else if (c == u'<') out += QStringLiteral("&lt;");
    else if (c == u'>') out += QStringLiteral("&gt;");
    else out += c;
  }
  return out;
}

void Notifier::capabilities(Done then) {
  // Tests for an answer, not its value: a stored false counts too. `then` runs before this returns
  // here, but later from the event loop after a bus call. Failures are not stored, so the next
  // request asks again.
  if (body_markup_) {
    then(true, QString());
    return;
  }
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    then(false, QStringLiteral("no session bus"));
    return;
  }
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notifications_call("GetCapabilities"), 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, then = std::move(then)](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QStringList> reply = *w;
    w->deleteLater();
    if (reply.isError()) {
      then(false, reply.error().message());
      return;
    }
    body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
    then(true, QString());
  });
}

void Notifier::permission(Done done) {
  // The first argument is true even for "denied": the question itself was answered.
  capabilities([done = std::move(done)](bool ok, const QString&) {
    done(true, ok ? QStringLiteral("granted") : QStringLiteral("denied"));
  });
}

void Notifier::notify(const QString& title, const QString& body, Done done) {
  capabilities([this, title, body, done = std::move(done)](bool ok, const QString& error) mutable {
    if (!ok) {
      done(false, error);
      return;
    }
    auto bus = QDBusConnection::sessionBus();
    QDBusMessage msg = notifications_call("Notify");
    // The uint and int casts fix the D-Bus types of these arguments.
    msg << QString::fromUtf8(app::kBrand.data(), app::kBrand.size()) << uint(0) << QString() << title
        << (body_markup_.value_or(false) ? escape_body_markup(body) : body) << QStringList() << QVariantMap()
        << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 10000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* w) {
              QDBusPendingReply<uint> reply = *w;
              if (reply.isError()) done(false, reply.error().message());
              else done(true, QString::number(reply.value()));
              w->deleteLater();
            });
  });
}

}  // namespace vxr::shell
