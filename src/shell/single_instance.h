// One normal instance per user: the first launch listens on a local socket;
// a later launch sends it its command line and working directory and ends.
// A socket left behind by a dead instance is taken over.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <functional>

namespace vxr::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QStringList& args, const QString& cwd)>;

  // The socket path: $XDG_RUNTIME_DIR/app.vexlin.remote.sock, else one in
  // the temporary folder named after the user id.
  static QString socket_path();

  // True when another instance took our command line (this one should end).
  static bool hand_over(const QString& path, const QStringList& args);

  SingleInstance(QString path, Handler handler, QObject* parent);
  // Starts listening, replacing a stale socket; false when that fails.
  bool listen();

 private:
  void on_connection();
  QString path_;
  Handler handler_;
  QLocalServer server_;
};

}  // namespace vxr::shell
