#include "shell/single_instance.h"

#include "log/log.h"
#include "proto/json.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxr::shell {

namespace {

constexpr const char* kSocketName = "app.vexlin.remote.sock";

// What a later launch sends, one line: its command line and working folder.
struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
};

core::json::Status read_json(const core::json::Doc& doc, LaunchMessage& out) {
  core::json::Fields f(doc);
  f.required("args", out.args).required("cwd", out.cwd);
  return f.status();
}

// Whether `dir` is a real folder (not a link) of this user that nobody else
// may enter or write; a folder of ours that is open to others is closed
// when `narrow`. Checked on the opened folder, so what is checked is what
// is used.
std::expected<void, std::string> private_folder(const std::string& dir, bool narrow) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(dir + ": " + std::strerror(errno));
  struct stat st {};
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(dir + ": " + std::strerror(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected(dir + ": folder of another user");
  } else if ((st.st_mode & 077) != 0 && (!narrow || ::fchmod(fd, 0700) != 0)) {
    result = std::unexpected(dir + ": folder open to other users");
  }
  ::close(fd);
  return result;
}

}  // namespace

std::expected<QString, std::string> SingleInstance::socket_path() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && private_folder(runtime.toStdString(), false)) {
    return QString::fromLocal8Bit(runtime) + "/" + kSocketName;
  }
  // The temporary folder is shared by every user: a folder of our own in it.
  const std::string dir =
      QDir::tempPath().toStdString() + "/app.vexlin.remote-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(dir + ": " + std::strerror(errno));
  }
  if (auto ok = private_folder(dir, true); !ok) return std::unexpected(ok.error());
  return QString::fromStdString(dir) + "/" + kSocketName;
}

bool SingleInstance::hand_over(const QString& path, const QStringList& args) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    core::log::warn("app", "pojedyncza instancja: gniazdo {} nie jest moje", path.toStdString());
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(1000)) return false;
  // The serving process itself must be this user's: the file's owner says
  // who made it, not who listens on it now.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      peer.uid != ::geteuid()) {
    core::log::warn("app", "pojedyncza instancja: {} obsługuje inny użytkownik", path.toStdString());
    socket.abort();
    return false;
  }
  core::json::Ordered msg;
  msg["args"] = core::json::Ordered::array();
  for (const auto& a : args) msg["args"].push_back(a.toStdString());
  msg["cwd"] = QDir::currentPath().toStdString();
  socket.write(QByteArray::fromStdString(core::json::dump(msg) + "\n"));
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
      // A line that does not read is an empty command line: the launch
      // still brings this instance forward.
      const auto msg = core::json::read_text<LaunchMessage>(socket->readLine().toStdString());
      QStringList args;
      if (msg) {
        for (const auto& a : msg->args) args << QString::fromStdString(a);
      }
      handler_(args, msg ? QString::fromStdString(msg->cwd) : QString());
      socket->disconnectFromServer();
    });
  }
}

}  // namespace vxr::shell
