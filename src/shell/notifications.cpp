#include "notifications.h"

#include "product.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace vxr::shell {

void Notifier::notify(const QString& title, const QString& body, Done done) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    done(false, QStringLiteral("no session bus"));
    return;
  }
  QDBusMessage msg = QDBusMessage::createMethodCall(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify");
  msg << QString::fromUtf8(app::kBrand.data(), app::kBrand.size()) << uint(0) << QString()
      << title << body << QStringList() << QVariantMap() << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 10000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [done = std::move(done)](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) done(false, reply.error().message());
            else done(true, QString::number(reply.value()));
            w->deleteLater();
          });
}

}  // namespace vxr::shell
