#include "session/engine.h"

#include "video/bwe.h"
#include "clip/clipsession/clipsession.h"
#include "identity.h"
#include "log/log.h"
#include "proto/host_msg.h"
#include "video/quality.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/waker.h"
#include "session/channel.h"
#include "session/control.h"
#include "session/handler.h"
#include "session/displays.h"
#include "session/input.h"
#include "session/silence.h"
#include "session/state.h"
#include "session/summary.h"
#include "session/within.h"
#include "webrtc/codec.h"

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <utility>

namespace vxr::core::session {

namespace log = vxr::core::log;
namespace identity = vxr::crypto::identity;
using namespace std::chrono_literals;

// ---- control reader ------------------------------------------------------------------

namespace {

// Messages read between two injections of queued input.
constexpr size_t kReadAhead = 256;

// False once the channel has closed.
bool take_control(Shared& shared, webrtc::ChannelEvent& event, const CmdSender& cmds, bool& warned) {
  shared.input.last_heard = shared.clock->now();
  if (too_large(message_size(event), "control", warned)) return true;
  if (auto* text = std::get_if<webrtc::TextMessage>(&event)) {
    on_control_message(shared, text->text, cmds);
  } else if (auto* bin = std::get_if<webrtc::BinaryMessage>(&event)) {
    std::string_view bytes(reinterpret_cast<const char*>(bin->bytes.data()), bin->bytes.size());
    on_control_message(shared, bytes, cmds);
  } else {
    return false;
  }
  return true;
}

}  // namespace

runtime::Task<void> read_control(SharedPtr shared, runtime::Receiver<webrtc::ChannelEvent> events,
                                 CmdSender cmds) {
  bool warned = false;
  bool closed = false;
  for (;;) {
    // What has arrived is read before the next injection: reading costs next
    // to nothing, an injection its target check, and a message behind a
    // flood of input must not wait for all of it.
    for (size_t n = 0; !closed && n < kReadAhead; ++n) {
      auto event = events.try_recv();
      if (!event) break;
      closed = !take_control(*shared, *event, cmds, warned);
    }
    if (closed) break;
    if (inject_next(*shared, cmds)) {
      // The strand's other work (the session's commands) gets its turn.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, runtime::use_awaitable);
      continue;
    }
    auto event = co_await events.recv();
    if (!event) break;
    if (!take_control(*shared, *event, cmds, warned)) {
      closed = true;
      break;
    }
  }
  shared->input.queue.clear();
  // Whatever the viewer held pressed must not stay pressed on this computer.
  release_held(shared->input, *shared->platform, shared->display);
  // A viewer that closes "control" has left: the session ends as closed
  // (nothing is noted when the session's own end closed the channel).
  if (closed) shared->note_closed("closed");
}

namespace {

// ---- reading the viewer's signal -----------------------------------------------------

webrtc::IceCandidate ice_candidate(proto::CandidatePayload c) {
  return {std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index,
          std::move(c.username_fragment)};
}

struct Offer {
  std::string sdp;
  std::optional<json::Value> attestation;
};

clipsession::ClipStatePtr make_clip(const Engine& engine, const SharedPtr& owner) {
  const Shared& shared = *owner;
  auto notes = [tx = shared.note_tx](clipsession::TransferNote n) {
    return tx.send(note::Transfer{std::move(n.session), std::move(n.dir), std::move(n.kind),
                                  std::move(n.files), std::move(n.state), n.done, n.total, n.id});
  };
  clipsession::ClipEnv env;
  env.pool = engine.pool.get();
  env.clock = engine.clock;
  env.receive_base = engine.receive_base;
  // Weak: the shared state holds the clip state.
  env.viewer_text = [weak = std::weak_ptr<Shared>(owner)](std::string text) {
    if (auto s = weak.lock()) s->take_viewer_blob_text(std::move(text));
  };
  return clipsession::ClipState::create(shared.session, shared.platform->clipboard(), shared.perm,
                                        std::move(notes), std::move(env));
}

constexpr auto kTickPeriod = std::chrono::seconds(1);

}  // namespace

// ---- the running session ----------------------------------------------------------------

void Session::send_msg(proto::HostMsg msg) {
  if (!control) return;
  send_text(msg.to_json());
}

void Session::send_text(const std::string& text) {
  if (!control) return;
  if (text.size() > proto::kMaxChannelMessage) {
    log::debug(kLogTarget, "control: wysylanie: {}",
               webrtc::send_error_text(webrtc::SendError::TooLarge));
    return;
  }
  if (auto sent = control->send_text(text); !sent) {
    log::debug(kLogTarget, "control: wysylanie: {}", webrtc::send_error_text(sent.error()));
  }
}

void Session::add_candidate(const json::Value& signal) {
  auto payload = proto::read_signal_payload(signal);
  auto* candidate = payload ? std::get_if<proto::CandidatePayload>(&*payload) : nullptr;
  if (!candidate) return;
  if (auto added = peer->add_remote_candidate(ice_candidate(std::move(*candidate))); !added) {
    log::debug(kLogTarget, "kandydat ICE: {}", added.error().text);
  }
}

void Session::on_channel(std::shared_ptr<webrtc::DataChannel> channel) {
  const auto& label = channel->label();
  if (label == "control" && !control) {
    control = channel;
    clip->set_control(std::make_shared<WebrtcDataChannel>(channel));
    text_puts = runtime::spawn(strand, put_viewer_texts(shared, *engine->pool), "session-clip-text");
    runtime::spawn(strand, read_control(shared, channel->take_events(), self), "session-control");
    shared->input.last_heard = clock().now();
    silence_wake = runtime::make_waker(strand);
    runtime::spawn(strand, release_on_silence(shared, peer, silence_wake), "session-silence");
    return;
  }
  if (label == "clip-bin" && !clip_bin) {
    auto wrapped = std::make_shared<WebrtcDataChannel>(channel, channel->take_events());
    if (clip->set_clip_bin(wrapped)) {
      clip_bin = channel;
      runtime::spawn(strand, clipsession::ClipState::recv_loop(clip, wrapped), "session-clip-bin");
      return;
    }
  }
  channel->close();
}

runtime::Task<void> Session::end() {
  shared->closed = true;
  if (silence_wake) silence_wake->notify();
  if (authorized) {
    for (auto& [at_ms, entry] : clip->take_log()) log->event_at(at_ms, "transfer", entry);
    auto sum = log->summary(id(), proto::kMaxChannelMessage);
    send_msg({proto::HostMsg::Raw{sum}});
    note(note::Summary{id(), std::move(sum)});
  }
  if (recording) note(note::Recording{id(), shared->peer, false});
  if (video) {
    video->stop();
    video.reset();
  }
  if (wallpaper_hidden && shared->services.desktop_picture) {
    auto picture = shared->services.desktop_picture;
    auto work = [picture] { picture->release(); };
    auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
    co_await std::move(blocking);
  }
  release_mode();
  finish_input(shared->input, *shared->platform, shared->display);
  // The summary is only queued on "control"; closing at once can drop it
  // before it has left. The same pause a refusal gives its last message.
  if (authorized && control) co_await runtime::sleep_for(clock(), kEndPause);
  peer->close();
  // A text of the viewer's on its way to the pasteboard lands before the
  // session is over.
  if (text_puts) {
    shared->text_puts_end = true;
    if (shared->text_wake) shared->text_wake->notify();
    co_await text_puts->wait();
  }
  auto closing = clip->close();
  co_await std::move(closing);
}

// ---- run -----------------------------------------------------------------------------

namespace {

using ChannelSender = runtime::Sender<std::shared_ptr<webrtc::DataChannel>>;
using ChannelReceiver = runtime::Receiver<std::shared_ptr<webrtc::DataChannel>>;

// The viewer's offer; candidates that come before it go to `pending`. None
// when the session ends first (Denied, Close or the queue closed).
runtime::Task<std::optional<Offer>> await_offer(CmdReceiver& cmds,
                                                std::vector<webrtc::IceCandidate>& pending) {
  for (;;) {
    auto cmd = co_await cmds.recv();
    if (!cmd) co_return std::nullopt;
    if (std::holds_alternative<cmd::Denied>(*cmd) || std::holds_alternative<cmd::Close>(*cmd)) {
      co_return std::nullopt;
    }
    auto* signal = std::get_if<cmd::Signal>(&*cmd);
    if (!signal) continue;
    auto payload = proto::read_signal_payload(signal->data);
    if (!payload) continue;
    if (auto* sdp = std::get_if<proto::SdpPayload>(&*payload)) {
      if (sdp->type == proto::SdpType::Offer) co_return Offer{std::move(sdp->sdp), std::move(sdp->dtls_sig)};
    } else if (auto& cand = std::get<proto::CandidatePayload>(*payload); !cand.candidate.empty()) {
      pending.push_back(ice_candidate(std::move(cand)));
    }
  }
}

// The viewer's attestation, when its key is known: false (and the session
// closed as "failed") when it does not hold.
bool check_attestation(const SessionParams& params, Shared& shared, const Offer& offer) {
  if (!params.viewer_key) return true;
  const json::Value* sig = offer.attestation ? &*offer.attestation : nullptr;
  auto key = identity::verify_sdp(std::nullopt, *params.viewer_key, shared.session, "viewer", sig,
                                  offer.sdp);
  if (!key) {
    log::warn(kLogTarget,
              "sesja {}: podpis DTLS podgladu nieprawidlowy ({}) - mozliwy atak, rozlaczam",
              shared.session, identity::to_string(key.error()));
    shared.note_closed("failed");
    return false;
  }
  shared.viewer_key = *key;
  return true;
}

// The codec the offer allows and the peer connection with one H.264 track;
// the observer sends new channels to `channels`.
std::expected<void, std::string> build_peer(Session& s, const Offer& offer,
                                            ChannelSender channels) {
  const Engine& engine = *s.engine;
  s.codec = webrtc::choose_h264(offer.sdp).value_or(webrtc::default_h264());
  log::info(kLogTarget, "sesja {}: {} (PT {})", s.id(), webrtc::profile_name(s.codec.profile),
            s.codec.payload_type);
  s.handler = std::make_shared<Handler>(s.shared, std::move(channels));
  webrtc::Config config;
  for (const auto& server : s.params.ice_servers) {
    config.ice_servers.push_back({server.urls, server.username, server.credential});
  }
  config.relay_only = s.params.force_relay;
  config.local_addresses = engine.local_addresses;
  s.ssrc = webrtc::random_u32();
  config.video = {s.codec.payload_type, s.codec.fmtp, s.ssrc};
  config.clock = engine.clock;
  // The observer's callbacks are posted to the strand given here.
  auto peer = engine.stack->create_peer(std::move(config), s.strand, s.handler);
  if (!peer) return std::unexpected(peer.error().text);
  s.peer = *peer;
  if (auto mid = proto::offer_mid(offer.sdp)) s.shared->mid = *mid;
  return {};
}

using AnswerResult = std::expected<std::string, webrtc::Error>;

// The peer's answer; the task holds the peer, since it may outlive the wait.
runtime::Task<AnswerResult> answer_of(std::shared_ptr<webrtc::PeerTransport> peer,
                                      std::string offer) {
  auto answering = peer->answer(std::move(offer));
  co_return co_await std::move(answering);
}

// The peer's answer within kAnswerLimit on the engine's clock; none when it
// did not come in time or the answer step failed without one.
runtime::Task<std::optional<AnswerResult>> answer_within_limit(Session& s, const Offer& offer) {
  auto waiting = within(s.strand, s.clock(), s.clock().now() + kAnswerLimit,
                        answer_of(s.peer, offer.sdp));
  co_return co_await std::move(waiting);
}

// The answer, signed; then the candidates held on both sides.
runtime::Task<std::expected<void, std::string>> answer(
    Session& s, const Offer& offer, const std::vector<webrtc::IceCandidate>& pending) {
  auto& shared = *s.shared;
  auto answering = answer_within_limit(s, offer);
  auto outcome = co_await std::move(answering);
  if (!outcome) {
    s.peer->close();
    // The viewer is told the connection failed, not that the host ended it.
    shared.note_closed("failed");
    co_return std::unexpected(
        fmt::format("brak odpowiedzi WebRTC w ciagu {}s", kAnswerLimit.count()));
  }
  auto& answer = *outcome;
  if (!answer) {
    s.peer->close();
    co_return std::unexpected(answer.error().text);
  }
  for (const auto& cand : pending) {
    (void)s.peer->add_remote_candidate(cand);
  }
  auto sig = s.params.identity->sign_sdp(s.id(), "host", *answer);
  shared.fingerprints = {identity::fingerprints(offer.sdp), identity::fingerprints(*answer)};
  shared.send_signal(json::Value{{"sdp", {{"type", "answer"}, {"sdp", *answer}}}, {"dtls_sig", sig}});
  auto held = std::exchange(shared.pending_candidates, std::nullopt);
  for (auto& value : held.value_or(std::vector<json::Value>{})) shared.send_signal(std::move(value));
  co_return std::expected<void, std::string>{};
}

// Video preparation: the size bounds, the quality controller, the estimator,
// the pump's control block, its encoder and capture made ready; no pump and
// no picture until the viewer is admitted.
runtime::Task<void> prepare_video(Session& s) {
  auto engine = s.engine;
  auto hw_question = [engine] {
    return pump::hw_allowed() && engine->pump.encoders.hardware_present &&
           engine->pump.encoders.hardware_present();
  };
  auto hw_task = runtime::run_blocking(*engine->pool, std::move(hw_question));
  const bool hardware = (co_await std::move(hw_task)).value_or(false);
  if (hardware) {
    s.bound_w = encoder::kHardwareBounds.width;
    s.bound_h = encoder::kHardwareBounds.height;
  }
  auto [w, h] = screen_size(*s.shared->platform, 0);
  const auto now = s.clock().now();
  s.controller.emplace(w, h, s.bound_w, s.bound_h);
  s.estimator.emplace(bwe::RateEstimator::for_display(w, h));
  s.estimate = s.estimator->update(now, std::nullopt, std::nullopt);
  auto plan = s.controller->plan(now, s.estimate);
  s.ctl = pump::PumpCtl::create(plan.width);
  s.handler->set_pump(s.ctl);
  s.prepare_encoder(plan, w, h);
  s.prepared_capture = pump::PreparedCapture::start(*engine->pool, s.shared->platform,
                                                    platform_screen(s.shared->display));
  s.log.emplace(engine->clock);
  s.ticks.previous_at = now;
}

// The loop: commands and new channels, neither with priority, and the tick:
// a 1 s period on the engine's clock, due at once, polled from the first
// authorisation on (with or without video). A late loop runs the missed
// ticks back to back.
runtime::Task<void> loop(Session& s, CmdReceiver& cmds, ChannelReceiver& channels) {
  const auto& clock = s.clock();
  auto waker = runtime::make_waker(s.strand);
  cmds.attach(waker);
  channels.attach(waker);
  auto next_tick = clock.now();
  runtime::FairPoller poller;
  while (!s.ended) {
    std::optional<SessionCmd> cmd;
    std::shared_ptr<webrtc::DataChannel> channel;
    bool tick = false;
    int got = poller.poll({
        [&] { return (cmd = cmds.try_recv()).has_value(); },
        [&] {
          auto c = channels.try_recv();
          if (c) channel = std::move(*c);
          return c.has_value();
        },
        [&] { return tick = s.ticking && clock.now() >= next_tick; },
    });
    if (got < 0) {
      if (s.ticking) {
        co_await waker->wait_until(clock, next_tick);
      } else {
        co_await waker->wait();
      }
      continue;
    }
    if (cmd) co_await s.execute(std::move(*cmd));
    if (channel) s.on_channel(std::move(channel));
    if (tick) {
      next_tick += kTickPeriod;
      co_await s.tick();
    }
    if (s.reset_tick) {
      s.reset_tick = false;
      next_tick = clock.now();
    }
  }
}

}  // namespace

runtime::Task<std::expected<void, std::string>> run(std::shared_ptr<const Engine> engine,
                                                    runtime::Executor strand, SessionParams params,
                                                    SharedPtr shared, CmdReceiver cmds,
                                                    CmdSender self) {
  std::vector<webrtc::IceCandidate> pending;
  auto waiting = await_offer(cmds, pending);
  const std::optional<Offer> offer = co_await std::move(waiting);
  if (!offer || !check_attestation(params, *shared, *offer)) {
    co_return std::expected<void, std::string>{};
  }

  Session s(engine, strand, std::move(params), shared, self, make_clip(*engine, shared));
  // The clipboard state goes with the session: the peer's observer keeps
  // `shared` as long as the stack keeps the peer, which may be past the
  // engine's pool that the clipboard state's send permit lives on.
  struct ClipRelease {
    Shared& shared;
    ~ClipRelease() { shared.clip.reset(); }
  } clip_release{*shared};
  shared->clip = s.clip;
  auto [chan_tx, chan_rx] = runtime::make_queue<std::shared_ptr<webrtc::DataChannel>>();
  if (auto built = build_peer(s, *offer, std::move(chan_tx)); !built) {
    co_return std::unexpected(std::move(built.error()));
  }
  auto answering = answer(s, *offer, pending);
  if (auto answered = co_await std::move(answering); !answered) co_return answered;
  auto preparing = prepare_video(s);
  co_await std::move(preparing);
  auto looping = loop(s, cmds, chan_rx);
  co_await std::move(looping);
  co_await s.end();
  co_return std::expected<void, std::string>{};
}

// The task started by spawn. A free function: g++ 12 mishandles by-value
// parameters of coroutine lambdas.
runtime::Task<void> session_body(std::shared_ptr<const Engine> engine, runtime::Executor strand,
                                 SessionParams params, SharedPtr shared, CmdReceiver rx,
                                 CmdSender self) {
  std::expected<void, std::string> result;
  try {
    auto task = run(engine, strand, std::move(params), shared, std::move(rx), std::move(self));
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) log::warn(kLogTarget, "sesja {}: {}", shared->session, result.error());
  // Also when the session failed before its end sequence.
  finish_input(shared->input, *shared->platform, shared->display);
  shared->note_closed("closed");
  // The session's own state has gone with `task`.
  shared->note_tx.send(note::Ended{shared->session});
}

CmdSender spawn(std::shared_ptr<const Engine> engine, SessionParams params) {
  auto [tx, rx] = runtime::make_queue<SessionCmd>();
  auto perm = std::make_shared<PermCell>();
  auto shared = std::make_shared<Shared>(params.session, params.peer, params.platform,
                                         params.services, perm, params.signal_tx, params.note_tx,
                                         engine->clock);
  runtime::Executor strand = asio::make_strand(engine->executor);
  runtime::spawn(strand, session_body(engine, strand, std::move(params), shared, std::move(rx), tx),
                 "session");
  return tx;
}

Spawner spawner(std::shared_ptr<const Engine> engine) {
  return [engine](SessionParams params) { return spawn(engine, std::move(params)); };
}

}  // namespace vxr::core::session
