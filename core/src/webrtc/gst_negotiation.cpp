// The peer's offer and answer, on webrtcbin's promises. webrtcbin refuses a
// bundle whose sections carry different ICE credentials (valid, and what
// aiortc sends): the offer is given the first bundled section's before
// webrtcbin reads it. Its answer is edited before it is set: the fmtp line is
// replaced by the viewer's own text (profile-level-id stays out of the codec
// preferences), it names only the feedback webrtcbin acts on itself, so the
// codec's list (as far as the offer names it) is added, and it gets the
// playout-delay extmap line once the offer named that extension.
#include "webrtc/codec.h"
#include "webrtc/impl/gst_peer.h"
#include "webrtc/sdp_edit.h"

#include "runtime/oneshot.h"

#include <algorithm>

namespace vxr::core::webrtc::impl {
namespace {

// The codec's feedback that the offer names for the chosen payload type: the
// answer may keep or drop what was offered, but adds nothing.
std::vector<RtcpFeedback> answered_feedback(std::string_view offer, const VideoSetup& video) {
  const std::vector<RtcpFeedback> offered = rtcp_feedback(offer, video.payload_type);
  std::vector<RtcpFeedback> out;
  for (auto& f : h264_codec(video.fmtp).rtcp_feedback)
    if (std::find(offered.begin(), offered.end(), f) != offered.end()) out.push_back(std::move(f));
  return out;
}

// The stack's description of an SDP text; none when the stack cannot read it.
DescriptionPtr description_of(const std::string& text, GstWebRTCSDPType type) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) {
    if (raw) gst_sdp_message_free(raw);
    return nullptr;
  }
  return DescriptionPtr(gst_webrtc_session_description_new(type, raw));
}

struct PromiseReply {
  bool replied = false;
  StructurePtr reply;
};
using PromiseBox = runtime::Reply<PromiseReply>;

// Runs on webrtcbin's thread: copies the reply and hands it to the awaiting
// coroutine. The promise is no longer pending here, so gst_promise_wait only
// reads its result and never blocks.
void on_promise_changed(GstPromise* promise, gpointer data) {
  guarded("promise", [&] {
    PromiseReply out;
    out.replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    if (out.replied)
      if (const GstStructure* s = gst_promise_get_reply(promise)) out.reply.reset(gst_structure_copy(s));
    static_cast<PromiseBox*>(data)->send(std::move(out));
  });
}

std::pair<PromisePtr, runtime::ReplyWait<PromiseReply>> make_promise() {
  auto [reply, wait] = runtime::make_reply<PromiseReply>();
  auto* box = new PromiseBox(std::move(reply));
  PromisePtr promise(gst_promise_new_with_change_func(
      on_promise_changed, box, [](gpointer d) { delete static_cast<PromiseBox*>(d); }));
  return {std::move(promise), std::move(wait)};
}

// The failure text of a promise outcome, or none.
std::optional<std::string> promise_failure(const std::optional<PromiseReply>& r) {
  if (!r || !r->replied) return "przerwane";
  if (r->reply && gst_structure_has_field(r->reply.get(), "error")) {
    GError* raw = nullptr;
    gst_structure_get(r->reply.get(), "error", G_TYPE_ERROR, &raw, nullptr);
    GErrorPtr err(raw);
    return err ? std::string(err->message) : std::string("blad");
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<std::expected<StructurePtr, Error>> GstPeer::run_promise(const char* what, const char* signal,
                                                                       gpointer arg) {
  auto [promise, wait] = make_promise();
  g_signal_emit_by_name(webrtc_.get(), signal, arg, promise.get());
  promise.reset();
  auto outcome = co_await wait.get();
  if (closed_) co_return std::unexpected(Error{Error::Kind::Closed, "polaczenie zamkniete"});
  if (auto failure = promise_failure(outcome))
    co_return std::unexpected(Error{Error::Kind::Negotiation, std::string(what) + ": " + *failure});
  co_return std::move(outcome->reply);
}

runtime::Task<std::expected<std::string, Error>> GstPeer::answer(std::string offer_sdp) {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(Error{Error::Kind::Closed, "polaczenie zamkniete"});
  const std::string offer_text = with_bundle_ice_credentials(offer_sdp);
  DescriptionPtr offer = description_of(offer_text, GST_WEBRTC_SDP_TYPE_OFFER);
  if (!offer) co_return std::unexpected(Error{Error::Kind::BadInput, "unreadable SDP offer"});
  auto remote = co_await run_promise("set-remote-description", "set-remote-description", offer.get());
  if (!remote) co_return std::unexpected(remote.error());
  remote_set_ = true;
  for (const auto& c : pending_) apply(c);
  pending_.clear();

  auto created = co_await run_promise("create-answer", "create-answer", nullptr);
  if (!created) co_return std::unexpected(created.error());
  GstWebRTCSessionDescription* raw_answer = nullptr;
  if (*created) gst_structure_get(created->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
  DescriptionPtr generated(raw_answer);
  if (!generated) co_return std::unexpected(Error{Error::Kind::Negotiation, "create-answer: brak odpowiedzi"});
  GText generated_text(gst_sdp_message_as_text(generated->sdp));

  std::string text = with_fmtp(to_string(generated_text), config_.video.payload_type, config_.video.fmtp);
  text = with_rtcp_feedback(text, config_.video.payload_type, answered_feedback(offer_sdp, config_.video));
  text = with_max_message_size(text, kMaxChannelMessage);
  if (const auto delay_id = video_extmap_id(offer_sdp, kPlayoutDelayUri)) {
    text = with_video_extmap(text, *delay_id, kPlayoutDelayUri);
    playout_delay_id_->store(*delay_id);
  }
  if (!announces_ssrc(text, config_.video.ssrc))
    log::warn(kTarget, "webrtc: odpowiedz nie oglasza SSRC {}", config_.video.ssrc);
  DescriptionPtr local = description_of(text, GST_WEBRTC_SDP_TYPE_ANSWER);
  if (!local) co_return std::unexpected(Error{Error::Kind::Negotiation, "poprawiona odpowiedz nie jest SDP"});
  auto set = co_await run_promise("set-local-description", "set-local-description", local.get());
  if (!set) co_return std::unexpected(set.error());
  hook_rtcp();
  co_return text;
}

}  // namespace vxr::core::webrtc::impl
