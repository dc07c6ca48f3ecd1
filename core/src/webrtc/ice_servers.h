// ICE server URLs in the forms webrtcbin takes. Pure functions.
#pragma once

#include "webrtc/webrtc.h"

#include <optional>
#include <string>
#include <string_view>

namespace vxr::core::webrtc {

// "stun:host[:port]" -> "stun://host:port" (port 3478 when absent).
std::optional<std::string> stun_uri(std::string_view url);

// "turn:host[:port][?transport=x]" or "turns:..." -> "turn://user:pass@host:port[?transport=x]"
// ("turns://" for turns:, default ports 3478 and 5349). User name and password
// are percent-encoded as URL userinfo: time-limited names carry ':', base64
// passwords '/', '+' and '='. Absent for any other scheme or a malformed URL.
std::optional<std::string> turn_uri(std::string_view url, std::string_view username,
                                    std::string_view credential);

// Everything but RFC 3986 unreserved characters as %XX (upper-case hex).
std::string percent_encode_userinfo(std::string_view text);

// The first usable STUN server and every usable TURN entry of `servers`.
struct GstIceServers {
  std::optional<std::string> stun;  // webrtcbin takes one STUN server only
  std::vector<std::string> turn;
  std::vector<std::string> skipped;  // URLs that could not be used, for the log
};
GstIceServers gst_ice_servers(const std::vector<IceServer>& servers);

// The protocol towards the relay server of a local relay candidate that the
// stack leaves unnamed (webrtcbin names it only for its one "turn-server"
// property, never for servers added with add-turn-server): "udp", "tcp",
// "tls" or "unspecified". libnice gives a relay reached over UDP the type
// preference 30 and one reached over TCP or TLS 20 (the top byte of the
// candidate's `priority`); TCP and TLS are told apart by the TURN URIs in
// use (webrtcbin form) for the relay server's address `server`, or by all
// of them when none names that address.
std::string relay_protocol_of(uint32_t priority, std::string_view server,
                              const std::vector<std::string>& turn_uris);

}  // namespace vxr::core::webrtc
