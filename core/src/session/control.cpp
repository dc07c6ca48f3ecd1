#include "session/control.h"

#include "log/log.h"
#include "session/gates.h"

namespace vxr::core::session {

namespace {

namespace vm = proto::viewer_msg;
namespace pf = platform;

void hello(Shared& s, const vm::Hello& m) {
  if (m.password && !m.password->empty()) {
    log::warn(kLogTarget, "sesja {}: jawne haslo w hello odrzucone (tylko PAKE)", s.session);
  }
  if (s.hello_seen.exchange(true)) return;
  std::pair<std::string, std::string> fps;
  {
    std::lock_guard lock(s.fingerprints_mutex);
    fps = s.fingerprints;
  }
  std::optional<std::string> key;
  {
    std::lock_guard lock(s.viewer_key_mutex);
    key = s.viewer_key;
  }
  s.note_tx.send(note::Hello{s.session, std::move(fps.first), std::move(fps.second),
                             std::move(key), m.pake});
}

void pake(Shared& s, const vm::Pake& m) {
  if (!s.hello_seen.load()) return;
  if (s.pake_replied.exchange(true)) return;
  s.note_tx.send(note::PakeReply{s.session, m.msg, m.confirm});
}

}  // namespace

void handle_control(Shared& s, const proto::ViewerMsg& msg, const CmdSender& cmds) {
  int32_t display = s.display.load();
  auto input = [&](const pf::InputEvent& e) {
    handle_input({s.session, *s.platform, s.input, s.notices, cmds, s.note_tx, *s.clock, display},
                 e);
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, vm::Hello>) {
          hello(s, m);
        } else if constexpr (std::is_same_v<T, vm::Pake>) {
          pake(s, m);
        } else if constexpr (std::is_same_v<T, vm::Mm>) {
          input(pf::MouseMove{m.x, m.y});
        } else if constexpr (std::is_same_v<T, vm::Mb>) {
          input(pf::MouseButton{m.b, m.d});
        } else if constexpr (std::is_same_v<T, vm::Wh>) {
          input(pf::Wheel{m.dx, m.dy});
        } else if constexpr (std::is_same_v<T, vm::Kd>) {
          input(pf::Key{m.code, m.mods, true});
        } else if constexpr (std::is_same_v<T, vm::Ku>) {
          input(pf::Key{m.code, m.mods, false});
        } else if constexpr (std::is_same_v<T, vm::Clip>) {
          {
            std::lock_guard lock(s.last_text_mutex);
            s.last_text = m.text;
          }
          s.platform->set_clipboard_text(m.text);
        } else if constexpr (std::is_same_v<T, vm::Chat>) {
          s.note_tx.send(note::Chat{s.session, m.text});
        } else if constexpr (std::is_same_v<T, vm::Screen>) {
          cmds.send(cmd::SelectDisplay{static_cast<int32_t>(m.id)});
        } else if constexpr (std::is_same_v<T, vm::Cad>) {
          if (auto r = s.platform->send_cad(); !r) log::info(kLogTarget, "cad: {}", r.error());
        } else if constexpr (std::is_same_v<T, vm::Diag>) {
          cmds.send(cmd::Diag{});
        } else if constexpr (std::is_same_v<T, vm::FilesOffer>) {
          cmds.send(cmd::FilesOffer{m.files, m.id});
        } else if constexpr (std::is_same_v<T, vm::FilesGet>) {
          cmds.send(cmd::FilesGet{m.id});
        } else if constexpr (std::is_same_v<T, vm::FilesCancel>) {
          cmds.send(cmd::FilesCancel{m.id});
        } else if constexpr (std::is_same_v<T, vm::Recording>) {
          cmds.send(cmd::Recording{m.on});
        } else if constexpr (std::is_same_v<T, vm::ResizeRequest>) {
          cmds.send(cmd::Resize{m.w, m.h, m.restore});
        } else if constexpr (std::is_same_v<T, vm::Displays>) {
          cmds.send(cmd::Displays{});
        } else if constexpr (std::is_same_v<T, vm::SelectDisplay>) {
          if (m.all) {
            cmds.send(cmd::SelectDisplay{-1});
          } else if (m.id) {
            cmds.send(cmd::SelectDisplay{static_cast<int32_t>(*m.id)});
          }
        } else if constexpr (std::is_same_v<T, vm::Wallpaper>) {
          cmds.send(cmd::Wallpaper{m.hide});
        } else if constexpr (std::is_same_v<T, vm::Quality>) {
          cmds.send(cmd::Quality{
              quality::Request{m.mode.value_or(proto::QualityMode::Auto), m.max_fps,
                               m.max_bitrate, m.scale}});
        }
      },
      msg.body);
}

void on_control_message(Shared& s, std::string_view bytes, const CmdSender& cmds) {
  auto msg = proto::ViewerMsg::parse(bytes);
  if (!msg) return;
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
      uint32_t id = std::get<vm::FilesOffer>(msg->body).id;
      log::info(kLogTarget,
                "sesja {}: oferta plikow {} od podgladu odrzucona - brak uprawnienia files",
                s.session, id);
      cmds.send(cmd::RefuseOffer{"no_permission", id});
      return;
    }
  }
}

}  // namespace vxr::core::session
