#include "webrtc/sdp_edit.h"

#include <algorithm>
#include <vector>

namespace vxr::core::webrtc {
namespace {

struct Line {
  std::string_view text;  // without the line end
  std::string_view end;   // "\r\n", "\n" or empty (last line)
};

std::vector<Line> split(std::string_view sdp) {
  std::vector<Line> lines;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({sdp, {}});
      break;
    }
    size_t text_end = (nl > 0 && sdp[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({sdp.substr(0, text_end), sdp.substr(text_end, nl + 1 - text_end)});
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

// The lines [begin, end) of the first video section ("m=video" up to the next
// "m=" line); begin == end when there is none.
std::pair<size_t, size_t> first_video(const std::vector<Line>& lines) {
  size_t begin = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (begin == lines.size()) {
      if (lines[i].text.starts_with("m=video ")) begin = i;
    } else if (lines[i].text.starts_with("m=")) {
      return {begin, i};
    }
  }
  return {begin, lines.size()};
}

// The ID of an "a=extmap:" line naming `uri`.
std::optional<unsigned> extmap_id_of(std::string_view line, std::string_view uri) {
  constexpr std::string_view kKey = "a=extmap:";
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  if (rest.substr(0, rest.find(' ')) != uri) return std::nullopt;
  const std::string_view id = line.substr(0, std::min(space, line.find('/')));
  if (id.empty() || id.size() > 3 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return unsigned(std::stoul(std::string(id)));
}

}  // namespace

std::optional<uint8_t> video_extmap_id(std::string_view sdp, std::string_view uri) {
  const auto lines = split(sdp);
  const auto [begin, end] = first_video(lines);
  for (size_t i = begin; i < end; ++i) {
    if (auto id = extmap_id_of(lines[i].text, uri)) {
      if (*id >= 1 && *id <= 255) return uint8_t(*id);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string with_video_extmap(std::string_view sdp, uint8_t id, std::string_view uri) {
  const auto lines = split(sdp);
  const auto [begin, end] = first_video(lines);
  if (begin == end) return std::string(sdp);
  for (size_t i = begin; i < end; ++i)
    if (extmap_id_of(lines[i].text, uri)) return std::string(sdp);
  std::string_view eol = "\r\n";
  for (const auto& l : lines)
    if (!l.end.empty()) eol = l.end;
  std::string out;
  out.reserve(sdp.size() + uri.size() + 16);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == end) out += "a=extmap:" + std::to_string(id) + " " + std::string(uri) + std::string(eol);
    out += lines[i].text;
    out += lines[i].end.empty() && i + 1 == end ? eol : lines[i].end;
  }
  if (end == lines.size()) out += "a=extmap:" + std::to_string(id) + " " + std::string(uri) + std::string(eol);
  return out;
}

std::string with_fmtp(std::string_view sdp, uint8_t payload_type, std::string_view fmtp) {
  const std::string rtpmap = "a=rtpmap:" + std::to_string(payload_type) + " ";
  const std::string key = "a=fmtp:" + std::to_string(payload_type) + " ";
  const std::string wanted = key + std::string(fmtp);
  auto lines = split(sdp);
  bool has_fmtp = false;
  bool has_rtpmap = false;
  for (const auto& l : lines) {
    has_fmtp |= l.text.starts_with(key);
    has_rtpmap |= l.text.starts_with(rtpmap);
  }
  if (!has_rtpmap) return std::string(sdp);
  std::string out;
  out.reserve(sdp.size() + wanted.size() + 2);
  bool written = false;
  for (const auto& l : lines) {
    if (l.text.starts_with(key)) {
      if (!written) out += wanted + std::string(l.end.empty() ? "\r\n" : l.end);
      written = true;
      continue;
    }
    out += l.text;
    out += l.end;
    if (!has_fmtp && !written && l.text.starts_with(rtpmap)) {
      if (l.end.empty()) out += "\r\n";
      out += wanted + std::string(l.end.empty() ? "\r\n" : l.end);
      written = true;
    }
  }
  return out;
}

std::string with_max_message_size(std::string_view sdp, size_t bytes) {
  const std::string_view key = "a=max-message-size:";
  const std::string wanted = std::string(key) + std::to_string(bytes);
  auto lines = split(sdp);
  if (std::none_of(lines.begin(), lines.end(),
                   [](const Line& l) { return l.text.starts_with("m=application "); })) {
    return std::string(sdp);
  }
  std::string out;
  out.reserve(sdp.size() + wanted.size() + 2);
  bool in_application = false;
  std::string_view eol = "\r\n";
  auto close_section = [&] {
    if (in_application) out += wanted + std::string(eol);
    in_application = false;
  };
  for (const auto& l : lines) {
    if (!l.end.empty()) eol = l.end;
    if (l.text.starts_with("m=")) {
      close_section();
      in_application = l.text.starts_with("m=application ");
    } else if (in_application && l.text.starts_with(key)) {
      continue;
    }
    out += l.text;
    out += l.end.empty() ? eol : l.end;
  }
  close_section();
  return out;
}

bool announces_ssrc(std::string_view sdp, uint32_t ssrc) {
  const std::string key = "a=ssrc:" + std::to_string(ssrc) + " ";
  for (const auto& l : split(sdp))
    if (l.text.starts_with(key)) return true;
  return false;
}

}  // namespace vxr::core::webrtc
