/*
 * Picks the H.264 variant to send from a peer's SDP offer and supplies the codec description
 * around it. The offer is walked line by line, collecting payload types and their fmtp texts; each
 * pair is then rated by profile and the best one wins. An offer without a usable H.264 entry
 * yields none, not the default, so that decision stays with the caller.
 */
#include "webrtc/codec.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <random>

namespace vxr::core::webrtc {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with each line trimmed, which also drops the carriage return of SDP's CRLF endings. A
// last line without a newline is still delivered.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<uint8_t> read_pt(std::string_view s) {
  // from_chars takes no leading plus sign, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<uint8_t> hex_byte(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The length test rejects a single digit, which from_chars alone would accept.
  if (s.size() != 2 || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return static_cast<uint8_t>(v);
}

struct Rating {
  Profile profile;
  int score;
};

// The value of the first `key=` part of an fmtp text.
std::optional<std::string_view> param(std::string_view fmtp, std::string_view key) {
  while (true) {
    size_t semi = fmtp.find(';');
    std::string_view part = trim(fmtp.substr(0, semi));
    // The length test keeps the index for '=' in range, and requiring '=' right there stops a
    // longer key that starts with the same text from matching.
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=')
      return part.substr(key.size() + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    fmtp.remove_prefix(semi + 1);
  }
}

std::optional<Rating> rate(std::string_view fmtp) {
  auto mode = param(fmtp, "packetization-mode");
  // A missing packetization-mode is refused like any value other than 1.
  if (!mode || *mode != "1") return std::nullopt;
  auto level_id = param(fmtp, "profile-level-id");
  if (!level_id || level_id->size() < 4) return std::nullopt;
  std::string lower(*level_id);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto idc = hex_byte(std::string_view(lower).substr(0, 2));
  auto flags = hex_byte(std::string_view(lower).substr(2, 2));
  if (!idc || !flags) return std::nullopt;
  // Higher profiles score higher. "42e01f" has flags 0xE0 with bit 0x40 set and scores 2; "64001f"
  // scores 4 and "640c1f" 5. The last two digits, the level, play no part.
  switch (*idc) {
    case 0x42: return Rating{Profile::ConstrainedBaseline, (*flags & 0x40) ? 2 : 1};
    case 0x4D: return Rating{Profile::Main, 3};
    case 0x64: return Rating{Profile::High, ((*flags & 0x0C) == 0x0C) ? 5 : 4};
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view profile_name(Profile profile) {
  switch (profile) {
    case Profile::ConstrainedBaseline: return "H264 Constrained Baseline";
    case Profile::Main: return "H264 Main";
    case Profile::High: return "H264 High";
  }
  // Reached only by a value outside the enumerators.
  return "H264 Constrained Baseline";
}

H264Choice default_h264() {
  return {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 102,
          Profile::ConstrainedBaseline};
}

std::optional<H264Choice> choose_h264(std::string_view offer_sdp) {
  // The two kinds of line are gathered first and joined by payload type afterwards, so their order
  // in the offer does not matter. A repeated fmtp for one type replaces the earlier one.
  std::vector<uint8_t> candidates;
  std::map<uint8_t, std::string> fmtps;
  for_each_line(offer_sdp, [&](std::string_view line) {
    bool rtpmap = line.starts_with("a=rtpmap:");
    bool fmtp = line.starts_with("a=fmtp:");
    if (!rtpmap && !fmtp) return;
    std::string_view rest = line.substr(rtpmap ? 9 : 7);
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    auto pt = read_pt(rest.substr(0, sp));
    if (!pt) return;
    std::string_view value = rest.substr(sp + 1);
    if (fmtp) {
      fmtps[*pt] = std::string(value);
      return;
    }
    // "H264/90000" is exactly ten characters; whatever follows them is ignored, and so is case.
    std::string upper(value.substr(0, 10));
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "H264/90000") candidates.push_back(*pt);
  });
  std::optional<H264Choice> best;
  int best_score = 0;
  for (uint8_t pt : candidates) {
    auto f = fmtps.find(pt);
    if (f == fmtps.end()) continue;
    auto r = rate(f->second);
    // Only a lower score is skipped, so among equals the later candidate wins. Scores start at 1,
    // hence the first rated candidate always beats the initial 0.
    if (!r || r->score < best_score) continue;
    best_score = r->score;
    best = H264Choice{f->second, pt, r->profile};
  }
  return best;
}

CodecCapability h264_codec(std::string fmtp) {
  // The pairs are RTCP feedback types: retransmission requests, two ways to ask for a keyframe,
  // and the receiver's bandwidth estimate.
  return {"video/H264", 90000, 0, std::move(fmtp),
          {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}}};
}

uint32_t random_u32() {
  std::random_device rd;
  return static_cast<uint32_t>(rd());
}

std::optional<std::string> first_mid(std::string_view sdp) {
  std::optional<std::string> mid;
  for_each_line(sdp, [&](std::string_view line) {
    // The first a=mid: line counts even when its value is empty. The text is copied, so the result
    // does not depend on `sdp` staying alive.
    if (!mid && line.starts_with("a=mid:")) mid = std::string(trim(line.substr(6)));
  });
  return mid;
}

}  // namespace vxr::core::webrtc
