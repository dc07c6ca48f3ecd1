// The page command bridge: one QWebChannel object ("bridge") per page. The
// native side knows the page's window label, so calls cannot claim another.
//
//   invoke(id, name, argsJson)   argsJson is the JSON text of the named
//                                arguments. Names with a "window.",
//                                "event.", "notification." or "http."
//                                prefix are the shell's own operations; all
//                                others are commands.
//   invoke_held(id, name, argsJson)
//                                a command with a raw body that the page
//                                holds under the call's id, and the named
//                                arguments beside it ("" for none): see
//                                page_bytes.h, which also says how results
//                                of bytes reach the page
//   answered(id, replyJson)      once per call: {"ok": value}, {"raw": id}
//                                or {"ok": fields, "raw": id} (a result of
//                                bytes, fetched over the raw route) or
//                                {"err": text}
//   event(name, payloadJson)     an event for this window
//
// Pages off vxr://localhost get no answers and no events.
//
// Thread contract: GUI thread. Answers of task commands are posted back to it.
// A call whose handling throws is answered with {"err": "command {name} failed"}.
#pragma once

#include "shell/context.h"
#include "shell/page_bytes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QWebEnginePage;

namespace vxr::shell {

class Bridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
 public:
  Bridge(ShellContext* ctx, std::string label, QWebEnginePage* page, QWidget* window);
  ~Bridge() override;

  QString label() const { return QString::fromStdString(label_); }
  // Delivers an event unless the page is not local.
  void deliver_event(const QString& name, const QString& payload_json);

 public Q_SLOTS:
  void invoke(int id, const QString& name, const QString& args_json);
  void invoke_held(int id, const QString& name, const QString& args_json);

 Q_SIGNALS:
  void answered(int id, const QString& reply_json);
  void event(const QString& name, const QString& payload);

 private:
  // One of the shell's own operations: its name and its body.
  struct Operation {
    std::string_view name;
    void (Bridge::*run)(int id, const core::json::Doc& args);
  };
  static const Operation* find_operation(std::string_view name);

  // The slots' bodies, run under app::guard_page_call.
  void take_call(int id, const std::string& name, const QString& args_json);
  void take_held_call(int id, const std::string& name, const QString& args_json);
  // Answers a call whose handling threw; never throws itself.
  std::function<void(std::string)> failure(int id);

  void op(int id, const std::string& name, const core::json::Doc& args);
  void set_title(int id, const core::json::Doc& args);
  void set_size(int id, const core::json::Doc& args);
  void close_window(int id, const core::json::Doc& args);
  void set_focus(int id, const core::json::Doc& args);
  void is_active(int id, const core::json::Doc& args);
  void is_fullscreen(int id, const core::json::Doc& args);
  void set_fullscreen(int id, const core::json::Doc& args);
  void emit_event(int id, const core::json::Doc& args);
  void emit_event_to(int id, const core::json::Doc& args);
  void emit_page_event(int id, const core::json::Doc& args, bool to_one);
  void notify(int id, const core::json::Doc& args);
  void notification_permission(int id, const core::json::Doc& args);
  void http_fetch(int id, const core::json::Doc& args);
  void http_fetch_with(int id, const core::json::Doc& args, std::string body);
  void raw_token(int id, const core::json::Doc& args);
  void fail(int id, const std::string& text);
  void ok(int id);
  bool local() const;
  void dispatch(int id, app::Call call);
  void answer(int id, const app::Outcome& outcome);
  // An answer of bytes, with the fields that go with them (none: null),
  // held for the page's raw route.
  void answer_bytes(int id, std::string bytes, const core::json::Ordered& fields);
  // A responder usable from any thread.
  app::Responder responder(int id);

  ShellContext* ctx_;
  std::string label_;
  QPointer<QWebEnginePage> page_;
  QPointer<QWidget> window_;
  HeldBodies held_;
};

}  // namespace vxr::shell
