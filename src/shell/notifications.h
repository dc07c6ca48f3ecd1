// Desktop notifications through org.freedesktop.Notifications on the
// session bus.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace vxr::shell {

class Notifier : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(bool ok, QString id_or_error)>;
  explicit Notifier(QObject* parent) : QObject(parent) {}
  // Shows one notification; `done` runs on the GUI thread with the server's
  // id, or with the bus's error text. Title and body are plain text: for a
  // server that reads markup in the body, the body is escaped so that it
  // shows as typed.
  void notify(const QString& title, const QString& body, Done done);
  // Whether notifications can be shown: "granted" when a notification server
  // answers on the session bus, else "denied".
  void permission(Done done);

 private:
  // Asks the server for its capabilities once; `then` runs with whether it
  // answered (or the error text).
  void capabilities(Done then);
  std::optional<bool> body_markup_;
};

// The body text escaped for a server that reads markup in it.
QString escape_body_markup(const QString& text);

}  // namespace vxr::shell
