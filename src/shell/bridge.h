// The page command bridge: one QWebChannel object ("vxr") per page. The
// native side knows the page's window label, so calls cannot claim another.
//
//   invoke(id, command, argsJson)              a command with named arguments
//   invokeRaw(id, command, bodyBase64, headersJson)   a command with a raw body
//   op(id, name, argsJson)                     the shell's window, event,
//                                              notification and HTTP operations
//
// Every call is answered once by `reply(id, ok, kind, payload)`: kind "json"
// with JSON text (a failure is a JSON string), or kind "bytes" with base64.
// Events arrive as `event(name, payloadJson)`. Pages off vxr://localhost get
// no answers and no events.
//
// Thread contract: GUI thread. Answers of task commands are posted back to it.
#pragma once

#include "context.h"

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
  void invoke(int id, const QString& command, const QString& args_json);
  void invokeRaw(int id, const QString& command, const QString& body_base64,
                 const QString& headers_json);
  void op(int id, const QString& name, const QString& args_json);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& kind, const QString& payload);
  void event(const QString& name, const QString& payload);

 private:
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
