// The application's windows on Qt: one QWebEngineView per label on the one
// shared profile, each page with its own bridge.
//
// Thread contract: the Windows interface from any thread (requests are
// queued to the GUI thread in order; labels() reads a table kept under a
// mutex). Everything else on the GUI thread.
#pragma once

#include "app/app.h"
#include "shell/context.h"

#include <QObject>
#include <QPointer>
#include <QWebEngineView>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace vxr::shell {

class Bridge;

class WindowView : public QWebEngineView {
  Q_OBJECT
 public:
  WindowView(std::string label, QWebEngineProfile* profile, ShellContext* ctx,
             bool background_throttling);
  const std::string& label() const { return label_; }
  Bridge* bridge() const { return bridge_; }

 protected:
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::string label_;
  Bridge* bridge_ = nullptr;
  bool background_throttling_ = true;
  bool minimized_ = false;
};

class QtWindows : public QObject, public app::Windows {
  Q_OBJECT
 public:
  QtWindows(ShellContext* ctx, QWebEngineProfile* profile, QObject* parent);

  std::vector<std::string> labels() const override;
  std::expected<void, std::string> open(app::WindowSpec spec) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void set_title(std::string_view label, std::string title) override;
  void close_all_but_main() override;
  void emit(std::string name, std::string payload_json, std::optional<std::string> label) override;

  // GUI thread.
  WindowView* find(const std::string& label) const;
  std::expected<void, std::string> open_now(const app::WindowSpec& spec);
  // Called with the label of every window that has closed.
  void on_closed(std::function<void(const std::string&)> listener);

 Q_SIGNALS:
  // The last window has gone.
  void allClosed();

 private:
  void post(std::function<void()> job);
  void forget(const std::string& label, const QObject* gone);

  ShellContext* ctx_;
  QWebEngineProfile* profile_;
  std::map<std::string, QPointer<WindowView>> views_;
  std::map<std::string, const QObject*> objects_;  // the object behind each entry of views_
  std::vector<std::function<void(const std::string&)>> closed_listeners_;
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
  bool closing_ = false;  // GUI thread
};

}  // namespace vxr::shell
