// The messages between the host and the signalling server, and the payloads
// that "signal" messages relay between a host session and its viewer.
//
// The host only reads `SignalIn` and only writes `SignalOut`. Reading is
// strict (see json.h): a message that fails any rule is dropped whole by the
// caller, and the reason never leaves the reader.
#pragma once

#include "proto/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vxr::core::proto {

// The value of "os" in "register" on this platform.
inline constexpr std::string_view kOs = "linux";

// TURN credentials of "registered"; every member is optional.
struct TurnInfo {
  std::vector<std::string> urls{};
  std::string username{};
  std::string credential{};
  std::uint64_t ttl = 0;  // as the server states it; carried along
  bool operator==(const TurnInfo&) const = default;
};

// What a viewer invited by an invitation may do; each switch false when absent.
struct InvitePerm {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool operator==(const InvitePerm&) const = default;
};

// The invitation attached to "incoming".
struct Invite {
  std::string invite_id{};
  std::uint64_t created_at = 0;
  InvitePerm perm{};
  std::optional<std::uint64_t> session_limit_secs{};  // none: no limit
  bool pin_used = false;
  bool require_accept = true;  // absent means true
  std::string note{};
  bool operator==(const Invite&) const = default;
};

json::Status read_json(const json::Doc& doc, TurnInfo& out);
json::Status read_json(const json::Doc& doc, InvitePerm& out);
json::Status read_json(const json::Doc& doc, Invite& out);

// The variants of SignalIn (kept outside it so that their member
// defaults are usable inside it).
namespace signal_in {

struct Registered {
  std::string id{};
  std::optional<TurnInfo> turn{};
  std::optional<std::string> alias{};
  bool operator==(const Registered&) const = default;
};
// A viewer asks to connect. Only session is required.
struct Incoming {
  std::string session{};
  std::string from{};  // carried along, unused by the host
  std::string from_id{};
  std::string from_name{};
  std::optional<std::string> from_alias{};
  bool alias_changed_recently = false;
  bool id_restored = false;
  bool same_account = false;
  std::optional<std::string> account{};
  std::optional<std::string> message{};
  std::optional<std::string> from_pub{};
  std::optional<std::uint64_t> from_pub_changed_at{};  // seconds since 1970
  std::optional<Invite> via_invite{};
  bool operator==(const Incoming&) const = default;
};
struct Signal {
  std::string session{};
  json::Value data{};  // required; null is a (null) payload
  bool operator==(const Signal&) const = default;
};
struct Bye {
  std::string session{};
  std::string reason{};  // empty when absent
  bool operator==(const Bye&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Error {
  std::string code{};
  std::string msg{};
  bool operator==(const Error&) const = default;
};
struct UpdateAvailable {
  std::string version{};
  bool operator==(const UpdateAvailable&) const = default;
};

}  // namespace signal_in

// Server to host.
struct SignalIn {
  using Registered = signal_in::Registered;
  using Incoming = signal_in::Incoming;
  using Signal = signal_in::Signal;
  using Bye = signal_in::Bye;
  using Ping = signal_in::Ping;
  using Pong = signal_in::Pong;
  using Error = signal_in::Error;
  using UpdateAvailable = signal_in::UpdateAvailable;

  using Body = std::variant<Registered, Incoming, Signal, Bye, Ping, Pong, Error, UpdateAvailable>;
  Body body;
  bool operator==(const SignalIn&) const = default;

  // One text frame as a message; none for every kind of invalid message.
  static std::optional<SignalIn> parse(std::string_view text);
};

// The variants of SignalOut.
namespace signal_out {

// The first message of every connection.
struct Register {
  std::uint32_t v = 1;
  std::optional<std::string> id{};  // written as null when none
  std::string key{};
  std::string name{};
  std::string os = std::string(kOs);
  std::string app{};
  std::optional<std::string> pub{};  // left out entirely when none
  bool operator==(const Register&) const = default;
};
struct Signal {
  std::string session{};
  json::Value data{};
  bool operator==(const Signal&) const = default;
};
struct Bye {
  std::string session{};
  std::string reason{};
  bool operator==(const Bye&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

}  // namespace signal_out

// Host to server.
struct SignalOut {
  using Register = signal_out::Register;
  using Signal = signal_out::Signal;
  using Bye = signal_out::Bye;
  using Ping = signal_out::Ping;
  using Pong = signal_out::Pong;

  using Body = std::variant<Register, Signal, Bye, Ping, Pong>;
  Body body;
  bool operator==(const SignalOut&) const = default;

  // Compact JSON, "t" first, members in declaration order; data as a sorted
  // tree. Empty only if the writer itself failed.
  std::string to_json() const;
};

// ---- "signal" payloads ------------------------------------------------------

enum class SdpType { Offer, Pranswer, Answer, Rollback };
std::string_view word(SdpType type);  // "offer", "pranswer", "answer", "rollback"

// A session description with its attestation object.
struct SdpPayload {
  SdpType type = SdpType::Offer;
  std::string sdp{};
  std::optional<json::Value> dtls_sig{};  // none when absent or null
  bool operator==(const SdpPayload&) const = default;

  // {"dtls_sig": ..., "sdp": {"sdp": ..., "type": ...}}; dtls_sig only when present.
  json::Value to_value() const;
};

// An ICE candidate (the W3C RTCIceCandidateInit form plus url).
struct CandidatePayload {
  std::string candidate{};  // "candidate:" and the attribute value
  std::optional<std::string> sdp_mid{};
  std::optional<std::uint16_t> sdp_mline_index{};
  std::optional<std::string> username_fragment{};
  std::optional<std::string> url{};
  bool operator==(const CandidatePayload&) const = default;

  // {"candidate": {"candidate": ..., "sdpMLineIndex": ..., "sdpMid": ...}}; the
  // two optional members only when present; usernameFragment and url never.
  json::Value to_value() const;
};

json::Status read_json(const json::Doc& doc, SdpType& out);
json::Status read_json(const json::Doc& doc, SdpPayload& out);
json::Status read_json(const json::Doc& doc, CandidatePayload& out);

// What a session does with a viewer's payload: an object with a member sdp is
// a description (none when it does not read as {type, sdp}); otherwise one
// with a member candidate is a candidate (none when it does not read); any
// other payload gives none too.
std::optional<std::variant<SdpPayload, CandidatePayload>> read_signal_payload(const json::Value& data);

// The media identification an offer sets: the trimmed rest of the first
// trimmed line beginning "a=mid:"; none when the offer has no such line.
std::optional<std::string> offer_mid(std::string_view sdp);

}  // namespace vxr::core::proto
