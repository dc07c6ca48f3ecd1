/*
 * Turns signalling text frames into typed messages and typed messages into JSON, and handles the
 * payloads relayed inside "signal". Incoming text goes through a tag table to the reader of one
 * variant, which pulls its members through json::Fields; nested records such as an invitation's
 * permissions have their own read_json overload. Outgoing messages are visited by variant, and
 * each record overload starts from an object that already holds the tag. Relayed data stays a
 * generic tree until read_signal_payload sorts it into a description or a candidate.
 */
#include "proto/signalling.h"

#include "proto/tagged.h"

#include <array>

namespace vxr::core::proto {

json::Status read_json(const json::Doc& doc, TurnInfo& out) {
  json::Fields f(doc);
  f.optional("urls", out.urls)
      .optional("username", out.username)
      .optional("credential", out.credential)
      .optional("ttl", out.ttl);
  return f.status();
}

json::Status read_json(const json::Doc& doc, InvitePerm& out) {
  json::Fields f(doc);
  f.optional("input", out.input)
      .optional("clipboard", out.clipboard)
      .optional("files", out.files)
      .optional("audio", out.audio);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Invite& out) {
  // An absent member leaves the field as it was, so the defaults in the struct count:
  // require_accept stays true in a fresh Invite when the member is missing.
  json::Fields f(doc);
  f.optional("invite_id", out.invite_id)
      .optional("created_at", out.created_at)
      .optional("perm", out.perm)
      .optional("session_limit_secs", out.session_limit_secs)
      .optional("pin_used", out.pin_used)
      .optional("require_accept", out.require_accept)
      .optional("note", out.note);
  return f.status();
}

// ---- SignalIn variants -------------------------------------------------------

namespace signal_in {

json::Status read_json(const json::Doc& doc, Registered& out) {
  json::Fields f(doc);
  f.required("id", out.id).optional("turn", out.turn).optional("alias", out.alias);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Incoming& out) {
  json::Fields f(doc);
  f.required("session", out.session)
      .optional("from", out.from)
      .optional("from_id", out.from_id)
      .optional("from_name", out.from_name)
      .optional("from_alias", out.from_alias)
      .optional("alias_changed_recently", out.alias_changed_recently)
      .optional("id_restored", out.id_restored)
      .optional("same_account", out.same_account)
      .optional("account", out.account)
      .optional("message", out.message)
      .optional("from_pub", out.from_pub)
      .optional("from_pub_changed_at", out.from_pub_changed_at)
      .optional("via_invite", out.via_invite);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Signal& out) {
  json::Fields f(doc);
  f.required("session", out.session).required("data", out.data);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Bye& out) {
  json::Fields f(doc);
  f.required("session", out.session).optional("reason", out.reason);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Error& out) {
  json::Fields f(doc);
  f.optional("code", out.code).optional("msg", out.msg);
  return f.status();
}

json::Status read_json(const json::Doc& doc, UpdateAvailable& out) {
  json::Fields f(doc);
  f.optional("version", out.version);
  return f.status();
}

}  // namespace signal_in

std::optional<SignalIn> SignalIn::parse(std::string_view text) {
  using detail::read_empty;
  using detail::read_variant;
  // A new variant needs both a place in Body and a row here; without the row its tag is refused as
  // unknown and parse returns none.
  static constexpr std::array<detail::TagReader<Body>, 8> kReaders{{
      {"registered", read_variant<Body, Registered>},
      {"incoming", read_variant<Body, Incoming>},
      {"signal", read_variant<Body, Signal>},
      {"bye", read_variant<Body, Bye>},
      {"ping", read_empty<Body, Ping>},
      {"pong", read_empty<Body, Pong>},
      {"error", read_variant<Body, Error>},
      {"update_available", read_variant<Body, UpdateAvailable>},
  }};
  auto body = detail::read_tagged<Body>(text, kReaders);
  if (!body) return std::nullopt;  // the reason never leaves the reader
  return SignalIn{std::move(*body)};
}

// ---- SignalOut ---------------------------------------------------------------

namespace {

// The tag is inserted first because Ordered keeps insertion order, which puts "t" at the front of
// the text.
json::Ordered tagged(std::string_view t) {
  json::Ordered o = json::Ordered::object();
  o["t"] = t;
  return o;
}

json::Ordered record(const SignalOut::Register& m) {
  auto o = tagged("register");
  o["v"] = m.v;
  // Both arms are spelled as Ordered because a conditional expression needs one common type.
  o["id"] = m.id ? json::Ordered(*m.id) : json::Ordered(nullptr);
  o["key"] = m.key;
  o["name"] = m.name;
  o["os"] = m.os;
  o["app"] = m.app;
  if (m.pub) o["pub"] = *m.pub;
  return o;
}

json::Ordered record(const SignalOut::Signal& m) {
  auto o = tagged("signal");
  o["session"] = m.session;
  o["data"] = json::Ordered(m.data);
  return o;
}

json::Ordered record(const SignalOut::Bye& m) {
  auto o = tagged("bye");
  o["session"] = m.session;
  o["reason"] = m.reason;
  return o;
}

json::Ordered record(const SignalOut::Ping&) { return tagged("ping"); }
json::Ordered record(const SignalOut::Pong&) { return tagged("pong"); }

}  // namespace

// The overload is chosen by the type the variant holds, so a variant added to Body without its
// record function does not compile.
std::string SignalOut::to_json() const {
  return json::dump(std::visit([](const auto& m) { return record(m); }, body));
}

// ---- payloads ----------------------------------------------------------------

namespace {
// A word's position is its SdpType value, used in both directions: Answer is 2 and gives "answer",
// and "answer" found at index 2 is cast back to Answer.
constexpr std::array<std::string_view, 4> kSdpTypes{"offer", "pranswer", "answer", "rollback"};
}

std::string_view word(SdpType type) { return kSdpTypes[static_cast<std::size_t>(type)]; }

// The match is exact, so "Offer" with a capital fails, and out is written only when a word
// matches.
json::Status read_json(const json::Doc& doc, SdpType& out) {
  if (doc.is_string()) {
    for (std::size_t i = 0; i < kSdpTypes.size(); ++i) {
      if (kSdpTypes[i] == doc.get_ref<const std::string&>()) {
        out = static_cast<SdpType>(i);
        return {};
      }
    }
  }
  return std::unexpected(json::Error("not an SDP type"));
}

namespace {

// The member sdp of a description payload.
struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

json::Status read_json(const json::Doc& doc, SessionDescription& out) {
  json::Fields f(doc);
  f.required("type", out.type).required("sdp", out.sdp);
  return f.status();
}

}  // namespace

// Flattens the nested form: {"sdp": {"type": "offer", "sdp": "v=0"}} ends up as type Offer and sdp
// "v=0". The inner record is read aside and moved over only after the whole read succeeded, but
// dtls_sig is read straight into out, so a caller should discard out on failure, as
// read_signal_payload does.
json::Status read_json(const json::Doc& doc, SdpPayload& out) {
  SessionDescription sdp;
  json::Fields f(doc);
  f.required("sdp", sdp).optional("dtls_sig", out.dtls_sig);
  if (!f.ok()) return f.status();
  out.type = sdp.type;
  out.sdp = std::move(sdp.sdp);
  return {};
}

// Expects the inner object, where "candidate" is a string. The outer object, whose member of the
// same name holds this record, is unwrapped by read_signal_payload.
json::Status read_json(const json::Doc& doc, CandidatePayload& out) {
  json::Fields f(doc);
  f.required("candidate", out.candidate)
      .optional("sdpMid", out.sdp_mid)
      .optional("sdpMLineIndex", out.sdp_mline_index)
      .optional("usernameFragment", out.username_fragment)
      .optional("url", out.url);
  return f.status();
}

json::Value SdpPayload::to_value() const {
  json::Value v = json::Value::object();
  if (dtls_sig) v["dtls_sig"] = *dtls_sig;
  v["sdp"] = {{"sdp", sdp}, {"type", word(type)}};
  return v;
}

json::Value CandidatePayload::to_value() const {
  json::Value c = json::Value::object();
  c["candidate"] = candidate;
  if (sdp_mid) c["sdpMid"] = *sdp_mid;
  if (sdp_mline_index) c["sdpMLineIndex"] = *sdp_mline_index;
  // The inner braces form a name and value pair, so the result is an object with one member and
  // not an array.
  return json::Value{{"candidate", std::move(c)}};
}

std::optional<std::variant<SdpPayload, CandidatePayload>> read_signal_payload(
    const json::Value& data) {
  if (!data.is_object()) return std::nullopt;
  const json::Doc doc = json::to_doc(data);
  // Tested first, so an object with both members counts as a description. If that fails to read,
  // the candidate is not tried: {"sdp": 5, "candidate": {}} gives none.
  if (data.contains("sdp")) {
    SdpPayload p;
    if (!read_json(doc, p)) return std::nullopt;
    return p;
  }
  if (data.contains("candidate")) {
    CandidatePayload c;
    json::Fields f(doc);
    f.required("candidate", c);
    if (!f.ok()) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

namespace {
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " a=mid:0\r" the first kept index is 1 and the last is 7, so the length is 7 - 1 + 1 = 7
  // and "a=mid:0" remains.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}
}  // namespace

std::optional<std::string> offer_mid(std::string_view sdp) {
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    // Without a newline, nl is npos and substr takes all that is left, so an unterminated last
    // line is still examined. Trimming also drops the "\r" of a CRLF ending.
    const auto line = trim(sdp.substr(0, nl));
    // The prefix is six characters long, so "a=mid:0" gives "0". A bare "a=mid:" gives an empty
    // string, which is distinct from none.
    if (line.starts_with("a=mid:")) return std::string(trim(line.substr(6)));
    // Must come before the step below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace vxr::core::proto
