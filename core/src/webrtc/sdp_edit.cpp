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

}  // namespace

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
