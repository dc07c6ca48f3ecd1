#include "shell/single_instance.h"

#include "log/log.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <unistd.h>

namespace vxr::shell {

QString SingleInstance::socket_path() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists()) {
    return QString::fromLocal8Bit(runtime) + "/app.vexlin.remote.sock";
  }
  return QDir::tempPath() + QString("/app.vexlin.remote-%1.sock").arg(::getuid());
}

bool SingleInstance::hand_over(const QString& path, const QStringList& args) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(1000)) return false;
  QJsonObject msg{{"args", QJsonArray::fromStringList(args)}, {"cwd", QDir::currentPath()}};
  socket.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + "\n");
  if (!socket.waitForBytesWritten(2000)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

SingleInstance::SingleInstance(QString path, Handler handler, QObject* parent)
    : QObject(parent), path_(std::move(path)), handler_(std::move(handler)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

bool SingleInstance::listen() {
  if (server_.listen(path_)) return true;
  // Nobody answered a hand-over before we got here, so the socket is stale.
  QLocalServer::removeServer(path_);
  if (server_.listen(path_)) return true;
  core::log::warn("app", "pojedyncza instancja: {}", server_.errorString().toStdString());
  return false;
}

void SingleInstance::on_connection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > 1 << 20) socket->abort();
        return;
      }
      const auto doc = QJsonDocument::fromJson(socket->readLine());
      QStringList args;
      for (const auto& a : doc["args"].toArray()) args << a.toString();
      handler_(args, doc["cwd"].toString());
      socket->disconnectFromServer();
    });
  }
}

}  // namespace vxr::shell
