/*
 * Turns the viewer's raw control messages into session work. on_control_message parses the bytes,
 * has gate() judge them against the current permission, and passes accepted ones to
 * handle_control. From there input goes to the queue in Shared, session changes go out as
 * commands, and hello, pake and chat are reported to the host as notes. inject_next later takes
 * the queued input out, one event per call, and carries it out through handle_input.
 */
#include "session/control.h"

#include "log/debug_text.h"
#include "log/log.h"
#include "session/gates.h"

#include <algorithm>

namespace vxr::core::session {

namespace {

namespace vm = proto::viewer_msg;
namespace pf = platform;

void hello(Shared& s, const vm::Hello& m) {
  if (m.password && !m.password->empty()) {
    log::warn(kLogTarget, "sesja {}: jawne haslo w hello odrzucone (tylko PAKE)", s.session);
  }
  // Only the first hello counts, so the host gets one Hello note per session and the features
  // recorded below stay fixed. The password check stands before this, so a repeated hello carrying
  // one is still logged.
  if (std::exchange(s.hello_seen, true)) return;
  s.viewer_takes_text = std::ranges::find(m.features, "clip_text") != m.features.end();
  s.note_tx.send(note::Hello{s.session, s.fingerprints.first, s.fingerprints.second, s.viewer_key,
                             m.pake});
}

// Accepts one reply per session, and only after hello. The hello check comes first so that a reply
// sent too early is ignored without using up that single chance.
void pake(Shared& s, const vm::Pake& m) {
  if (!s.hello_seen) return;
  if (std::exchange(s.pake_replied, true)) return;
  s.note_tx.send(note::PakeReply{s.session, m.msg, m.confirm});
}

}  // namespace

void handle_control(Shared& s, const proto::ViewerMsg& msg, const CmdSender& cmds) {
  // Stored with each input event, so events already queued keep the display they were meant for
  // when the viewer switches to another.
  const int32_t display = s.display;
  auto input = [&](pf::InputEvent e) {
    // A refused push means the queue is full: the event is dropped, and when_due keeps a burst of
    // them from flooding the log.
    if (s.input.queue.push(std::move(e), display)) return;
    s.notices.when_due("input_full", s.clock->now(), [&] {
      log::info(kLogTarget, "sesja {}: kolejka wejscia pelna ({}) - zdarzenia pominiete",
                s.session, kMaxQueuedInput);
    });
  };
  std::visit(
      Overloaded{
          [&](const vm::Hello& m) { hello(s, m); },
          [&](const vm::Pake& m) { pake(s, m); },
          [&](const vm::Mm& m) { input(pf::MouseMove{m.x, m.y}); },
          [&](const vm::Mb& m) { input(pf::MouseButton{m.b, m.d}); },
          [&](const vm::Wh& m) { input(pf::Wheel{m.dx, m.dy}); },
          [&](const vm::Kd& m) { input(pf::Key{m.code, m.mods, true}); },
          [&](const vm::Ku& m) { input(pf::Key{m.code, m.mods, false}); },
          // An empty copy is no text, as the viewer and the watcher take it.
          [&](const vm::Clip& m) {
            if (!m.text.empty()) s.queue_viewer_text(m.text);
          },
          [&](const vm::Chat& m) { s.note_tx.send(note::Chat{s.session, m.text}); },
          [&](const vm::Screen& m) { cmds.send(cmd::SelectDisplay{static_cast<int32_t>(m.id)}); },
          [&](const vm::Cad&) {
            if (auto r = s.platform->send_cad(); !r) log::info(kLogTarget, "cad: {}", r.error());
          },
          [&](const vm::Diag&) { cmds.send(cmd::Diag{}); },
          [&](const vm::FilesOffer& m) { cmds.send(cmd::FilesOffer{m.files, m.id}); },
          [&](const vm::FilesGet& m) { cmds.send(cmd::FilesGet{m.id}); },
          [&](const vm::FilesCancel& m) { cmds.send(cmd::FilesCancel{m.id}); },
          [&](const vm::Recording& m) { cmds.send(cmd::Recording{m.on}); },
          [&](const vm::ResizeRequest& m) { cmds.send(cmd::Resize{m.w, m.h, m.restore}); },
          [&](const vm::Displays&) { cmds.send(cmd::Displays{}); },
          [&](const vm::SelectDisplay& m) {
            // `all` wins over an id and is sent as -1. With neither present nothing is sent and
            // the selection stays as it is.
            if (m.all) {
              cmds.send(cmd::SelectDisplay{-1});
            } else if (m.id) {
              cmds.send(cmd::SelectDisplay{static_cast<int32_t>(*m.id)});
            }
          },
          [&](const vm::Wallpaper& m) { cmds.send(cmd::Wallpaper{m.hide}); },
          [&](const vm::Quality& m) {
            // A request without a mode counts as Auto; the other fields are passed on as received.
            cmds.send(cmd::Quality{quality::Request{m.mode.value_or(proto::QualityMode::Auto),
                                                    m.max_fps, m.max_bitrate, m.scale}});
          },
      },
      msg.body);
}

// Returns false only when the queue was empty, so a caller can repeat it until then. True means an
// event was taken, not that its injection succeeded.
bool inject_next(Shared& s, const CmdSender& cmds) {
  auto next = s.input.queue.pop();
  if (!next) return false;
  handle_input({s.session, *s.platform, s.services.input_report.get(), s.input, s.notices, cmds,
                s.note_tx, *s.clock, next->display},
               next->event);
  return true;
}

void on_control_message(Shared& s, std::string_view bytes, const CmdSender& cmds) {
  auto msg = proto::ViewerMsg::parse(bytes);
  if (!msg) {
    // Of no known kind or malformed: dropped, and said so now and then.
    s.notices.when_due("bad_msg", s.clock->now(), [&] {
      log::debug(kLogTarget, "sesja {}: nieczytelna wiadomosc sterujaca ({} B) - pominieta",
                 s.session, bytes.size());
    });
    return;
  }
  // One copy serves both the decision and the log line, so the permission logged is the one that
  // was judged, even if it changes meanwhile.
  auto perm = s.perm_copy();
  switch (gate(perm, *msg)) {
    case Gate::Accept:
      handle_control(s, *msg, cmds);
      return;
    case Gate::Drop:
      return;
    case Gate::Notice:
      s.notices.when_due("no_perm", s.clock->now(), [&] {
        log::info(kLogTarget, "sesja {}: wejscie odrzucone - brak uprawnienia (perm {})",
                  s.session, proto::to_text(perm));
      });
      return;
    case Gate::Refuse: {
      // std::get throws on any other alternative, so gate() may answer Refuse for a FilesOffer
      // only. A new refusable message kind needs its own handling here.
      uint32_t id = std::get<vm::FilesOffer>(msg->body).id;
      log::info(kLogTarget,
                "sesja {}: oferta plikow {} od podgladu odrzucona - brak uprawnienia files",
                s.session, id);
      // The refusal travels through the command queue with the offer's id, which tells the
      // receiver which offer it answers.
      cmds.send(cmd::RefuseOffer{"no_permission", id});
      return;
    }
  }
}

}  // namespace vxr::core::session
