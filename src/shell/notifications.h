// Desktop notifications through org.freedesktop.Notifications on the
// session bus.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace vxr::shell {

class Notifier : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(bool ok, QString id_or_error)>;
  explicit Notifier(QObject* parent) : QObject(parent) {}
  // Shows one notification; `done` runs on the GUI thread with the server's
  // id, or with the bus's error text.
  void notify(const QString& title, const QString& body, Done done);
};

}  // namespace vxr::shell
