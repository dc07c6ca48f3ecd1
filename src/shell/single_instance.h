// One normal instance per user: the first launch listens on a local socket;
// a later launch sends it its command line and working directory and ends.
// A socket left behind by a dead instance is taken over.
//
// The socket lies in a folder only this user can reach: $XDG_RUNTIME_DIR
// when it is this user's own and closed to others, else a folder of ours in
// the temporary folder (made 0700; one that another user made, or that is
// a link, is refused). A socket of another user is never handed anything.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <expected>
#include <functional>
#include <string>

namespace vxr::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QStringList& args, const QString& cwd)>;

  // The socket path, app.vexlin.remote.sock in the folder above (created
  // when missing). Fails when no such folder can be had: then there is no
  // single-instance guard at all.
  static std::expected<QString, std::string> socket_path();

  // True when another instance of this user took our command line (this one
  // should end). A socket that is not this user's own, by its file or by
  // the process that serves it, is not used.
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
