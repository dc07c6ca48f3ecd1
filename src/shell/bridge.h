// The page command bridge: one QWebChannel object ("bridge") per page. The
// native side knows the page's window label, so calls cannot claim another.
//
//   invoke(id, name, argsJson)   argsJson is the JSON text of the named
//                                arguments. Names with a "window.",
//                                "event.", "notification." or "http."
//                                prefix are the shell's own operations; all
//                                others are commands.
//   invoke_raw(id, name, headersJson, base64)
//                                a command with a raw body: the bytes
//                                base64-encoded as an argument of their own
//                                (never inside JSON: a body of a MiB is
//                                decoded at once, with no JSON parse or text
//                                conversion of it), headersJson the JSON
//                                object of its header texts ("" for none).
//   answered(id, replyJson)      once per call: {"ok": value}, {"bytes":
//                                base64} (raw result) or {"err": text}
//   event(name, payloadJson)     an event for this window
//
// Pages off vxr://localhost get no answers and no events.
//
// Thread contract: GUI thread. Answers of task commands are posted back to it.
#pragma once

#include "shell/context.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QWebEnginePage;

namespace vxr::shell {

class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
 public:
  Bridge(ShellContext* ctx, std::string label, QWebEnginePage* page, QWidget* window);

  QString label() const { return QString::fromStdString(label_); }
  // Delivers an event unless the page is not local.
  void deliver_event(const QString& name, const QString& payload_json);

 public Q_SLOTS:
  void invoke(int id, const QString& name, const QString& args_json);
  void invoke_raw(int id, const QString& name, const QString& headers_json, const QString& base64);

 Q_SIGNALS:
  void answered(int id, const QString& reply_json);
  void event(const QString& name, const QString& payload);

 private:
  void command(int id, const std::string& name, core::json::Doc args);
  void op(int id, const std::string& name, const core::json::Doc& args);
  bool local() const;
  void dispatch(int id, app::Call call);
  void answer(int id, const app::Outcome& outcome);
  // A responder usable from any thread.
  app::Responder responder(int id);

  ShellContext* ctx_;
  std::string label_;
  QPointer<QWebEnginePage> page_;
  QPointer<QWidget> window_;
};

}  // namespace vxr::shell
