// SIGTERM and SIGINT (a logout, `kill`, Ctrl+C in a terminal) end the
// application the way closing its main window does: the handler only wakes
// the GUI thread through a pipe, and the event loop is asked to quit there,
// so the host is stopped, the display modes are given back and the web
// profile is written out before the process goes. A second signal while
// that runs ends the process at once.
#pragma once

#include <QObject>

#include <functional>

namespace vxr::shell {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // `quit` runs on the GUI thread once, at the first signal.
  QuitSignals(std::function<void(int signal)> quit, QObject* parent);
  ~QuitSignals() override;
  // Whether the handlers are in place (the pipe could be made).
  bool installed() const { return installed_; }

 private:
  std::function<void(int)> quit_;
  bool installed_ = false;
};

}  // namespace vxr::shell
