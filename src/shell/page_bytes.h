// Bytes between a page and native code, both ways, never as text in the
// channel: base64 inside the channel's JSON cost the page's main thread and
// the GUI thread ~10 ms per MiB each, and most of a file read's time. The
// page's half is web/assets/page_bytes.js.
//
// In: a command's raw body. The page holds the body under the call's id and
// calls the bridge's invoke_held(id, name, argsJson); argsJson is the JSON
// object of the named arguments that go beside the body, typed as any call's
// (numbers as numbers), "" for none. `HeldBodies` takes the body by running
// window.__vxrTakeBody(id) in the calling window's own page, which hands a
// typed array over as a QByteArray, so a body reaches only that window's
// calls. Calls run in the order the page made them: a call made after a held
// one waits until its body has arrived.
//
// Out: every result of bytes is a response of the scheme's raw route,
//   vxr://localhost/raw/<token>/<what>?<arguments>&n=<order>
// admitted only for the window that owns the token, which its page asks its
// bridge for ("raw.token"). <what> is
//   - a command of the route's own (clipx_read with "i", "offset" and
//     "count", 1 to 16 pieces of 65,536 bytes in one response), run as a
//     call of the token's window through the same window gate;
//   - "result" with "call": the bytes of a channel call whose answer is
//     bytes. The channel answers such a call {"raw": id} ({"ok": fields,
//     "raw": id} when the bytes come with fields, as an HTTP response's body
//     with its status), and the bytes wait under the window and the call's
//     id until they are fetched once, or the page is loaded again.
// Arguments are unsigned decimal integers. "n" numbers the page's raw
// requests from 0 after each issue of the token; they run in that order,
// as the channel's calls do (a file's digest is taken in the order of its
// reads), whatever order the engine hands them over in. The response is the
// bytes as application/octet-stream, a failure as its text in text/plain
// ("bad_body" for unusable arguments, "bad_order" for an "n" that cannot
// come, "gone" for a result that is not held); an unknown token or <what>
// is refused.
//
// Thread contract: GUI thread, all of it.
#pragma once

#include "bridge/dispatch.h"

#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QWebEnginePage;
class QWebEngineUrlRequestJob;

namespace vxr::shell {

struct ShellContext;

// The bodies one page's calls hold, taken in the page's order of calls.
class HeldBodies {
 public:
  explicit HeldBodies(QWebEnginePage* page);

  // Runs `run` once the calls made before it have run: at once unless a
  // body is still being taken from the page.
  void in_turn(std::function<void()> run);
  // Takes call `id`'s body from the page; in the call's turn, `run` gets it,
  // or none when the page holds no body under the id.
  void take(int id, std::function<void(std::optional<std::string>)> run);
  // A command's call with a held body: takes call `id`'s body and, in the
  // call's turn, dispatches `call` (its payload a RawBody with the named
  // arguments) with the body put in, answered through `respond`; "invalid
  // raw body: the page holds none" when the page holds none.
  void take_command(int id, ShellContext& ctx, app::Call call, app::Responder respond);
  // The page is gone or loaded again: a body it held never arrives, and the
  // calls waiting for one wait for nothing.
  void drop();

 private:
  struct Turn {
    std::function<void()> run;
    bool ready = false;
  };
  using Turns = std::deque<std::shared_ptr<Turn>>;
  static void run_ready(Turns& turns);

  QPointer<QWebEnginePage> page_;
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();
};

// The windows' tokens, the order of their raw requests, and the results
// waiting to be fetched.
class RawTokens {
 public:
  // The token of window `label`: the same one until `forget`. Each issue
  // starts the window's order afresh (a page loaded again counts from 0);
  // requests still waiting for their turn are dropped.
  std::string issue(const std::string& label);
  std::optional<std::string> label_of(std::string_view token) const;
  // Runs `run` when request `n` of window `label` has its turn: at once for
  // the next one, after those before it otherwise. False when `n` cannot
  // come (already past, or too far ahead).
  bool admit(const std::string& label, uint64_t n, std::function<void()> run);

  // Holds the bytes of call `call`'s answer for window `label`'s page. A
  // window holds a few at most: past them the oldest goes.
  void park(const std::string& label, int call, std::string bytes);
  // The bytes held for the call, once.
  std::optional<std::string> take_parked(const std::string& label, int call);
  // The window's page is loaded again: no result of its calls is fetched.
  void drop_parked(const std::string& label);

  // A closed window's token no longer admits anything.
  void forget(const std::string& label);

 private:
  struct Order {
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> waiting;
  };
  std::map<std::string, std::string, std::less<>> labels_;    // token -> label
  std::map<std::string, Order> orders_;                       // label -> its order
  std::map<std::string, std::map<int, std::string>> parked_;  // label -> call -> bytes
};

// True when the job's path is a raw route ("/raw/..."); the job is then
// answered, now or when its turn has come.
bool serve_raw(ShellContext& ctx, QWebEngineUrlRequestJob* job);

}  // namespace vxr::shell
