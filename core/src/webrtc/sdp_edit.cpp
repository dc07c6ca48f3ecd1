/*
 * Reads and rewrites SDP as a list of lines rather than through a full parser. The text is first
 * cut into views that remember their own line ends; small helpers then find sections, attributes
 * and words among them, and the public functions return either a value or a newly built string.
 * The views point into the caller's text or into strings local to the function, so those must
 * outlive the list. An edit that does not find the section or rtpmap line it works on returns a
 * plain copy of its input. Nothing is kept between calls.
 */
#include "webrtc/sdp_edit.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace vxr::core::webrtc {
namespace {

struct Line {
  std::string_view text;  // without the line end
  std::string_view end;   // "\r\n", "\n" or empty (last line)
};

// Cuts the text into lines without copying it: "a\r\nb" gives {"a", "\r\n"} and {"b", ""}. Only
// the last line can have an empty end, which is how the edits recognise a line they must complete
// before writing after it.
std::vector<Line> split(std::string_view sdp) {
  std::vector<Line> lines;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    if (nl == std::string_view::npos) {
      // A CR at the very end is a line end cut short: the edits complete it,
      // so it must not stay part of the text (a second edit would then read
      // it as a whole line end).
      if (sdp.ends_with('\r')) sdp.remove_suffix(1);
      if (!sdp.empty()) lines.push_back({sdp, {}});
      break;
    }
    // The test of nl keeps the look at the previous character inside the text when a line is
    // empty.
    size_t text_end = (nl > 0 && sdp[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({sdp.substr(0, text_end), sdp.substr(text_end, nl + 1 - text_end)});
    sdp.remove_prefix(nl + 1);
  }
  return lines;
}

// The lines [begin, end) of the first video section ("m=video" up to the next
// "m=" line); begin == end when there is none.
std::pair<size_t, size_t> first_video(const std::vector<Line>& lines) {
  // lines.size() stands for "no video section yet", so the same variable also makes the empty
  // range returned at the bottom.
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
  // Only the first word after the ID is compared, so extension attributes behind the URI do not
  // prevent a match.
  if (rest.substr(0, rest.find(' ')) != uri) return std::nullopt;
  // The ID ends at the direction's slash or at the space, whichever comes first: "3/sendonly
  // <uri>" and "3 <uri>" both give "3". The minimum matters because a URI usually has slashes of
  // its own, found after the space.
  const std::string_view id = line.substr(0, std::min(space, line.find('/')));
  // At most three digits, so std::stoul can neither throw nor overflow; values up to 999 pass here
  // and video_extmap_id checks the range.
  if (id.empty() || id.size() > 3 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return unsigned(std::stoul(std::string(id)));
}

// The line end the text uses ("\r\n" unless it uses "\n" alone).
std::string_view line_end(const std::vector<Line>& lines) {
  // The first line that has an end decides for the whole text, also when later lines differ.
  for (const auto& l : lines)
    if (!l.end.empty()) return l.end;
  return "\r\n";
}

// Each line keeps its own end; one without an end gets `eol`, so the result is always terminated
// unless the list is empty.
std::string join(const std::vector<Line>& lines, std::string_view eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l.text;
    out += l.end.empty() ? eol : l.end;
  }
  return out;
}

// The value of an "a=<key>:" line.
std::optional<std::string_view> attribute(std::string_view line, std::string_view key) {
  // The shortest match is "a=", the key and a colon, key.size() + 3 characters; checking that
  // first keeps the index of the colon below in range. "a=mid:0" with key "mid" gives "0", and
  // "a=mid:" gives an empty value, which is not the same as none.
  if (!line.starts_with("a=") || line.size() < key.size() + 3) return std::nullopt;
  line.remove_prefix(2);
  if (!line.starts_with(key) || line[key.size()] != ':') return std::nullopt;
  return line.substr(key.size() + 1);
}

// A range of indexes into the line list, with `end` one past the last line. The credentials are
// kept as line indexes rather than values so that an edit can replace those lines in place.
struct Section {
  size_t begin = 0, end = 0;  // lines, the "m=" line first
  std::optional<std::string_view> mid;
  std::optional<size_t> ufrag, pwd;  // its own credential lines
};

// The media sections, and the session's own lines before them.
std::vector<Section> sections(const std::vector<Line>& lines, size_t& session_end) {
  std::vector<Section> out;
  // Without any "m=" line the whole text counts as the session's part.
  session_end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = lines[i].text;
    if (t.starts_with("m=")) {
      if (out.empty()) session_end = i;
      else out.back().end = i;
      // Each section is opened as if it ran to the end of the text; the next "m=" line, if one
      // comes, shortens it.
      out.push_back({i, lines.size(), std::nullopt, std::nullopt, std::nullopt});
      continue;
    }
    if (out.empty()) continue;
    Section& s = out.back();
    // Where a section repeats one of these attributes, the last occurrence counts.
    if (auto mid = attribute(t, "mid")) s.mid = *mid;
    else if (attribute(t, "ice-ufrag")) s.ufrag = i;
    else if (attribute(t, "ice-pwd")) s.pwd = i;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t space = s.find(' ');
    // A space at the front means a run of spaces or a leading one; skipping it keeps empty words
    // out, so "nack  pli" and "nack pli" compare equal.
    if (space != 0) out.push_back(s.substr(0, space));
    if (space == std::string_view::npos) break;
    s.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::string with_bundle_ice_credentials(std::string_view sdp) {
  std::vector<Line> lines = split(sdp);
  size_t session_end = 0;
  const std::vector<Section> media = sections(lines, session_end);
  std::optional<std::string_view> session_ufrag, session_pwd;
  std::vector<std::vector<std::string_view>> groups;
  for (size_t i = 0; i < session_end; ++i) {
    const std::string_view t = lines[i].text;
    if (auto v = attribute(t, "ice-ufrag")) session_ufrag = *v;
    else if (auto v = attribute(t, "ice-pwd")) session_pwd = *v;
    else if (auto g = attribute(t, "group")) {
      auto w = words(*g);
      // "a=group:BUNDLE 0 1" yields the mids "0" and "1"; groups with other semantics are ignored.
      if (!w.empty() && w.front() == "BUNDLE") groups.emplace_back(w.begin() + 1, w.end());
    }
  }
  // Lines the edit writes live here, so that the views into them stay valid.
  std::vector<std::string> written;
  // A reallocation would move the strings, and a short string's characters move with it, leaving
  // the views in `lines` and `added` dangling. Each group writes at most two lines, so this
  // capacity is never exceeded.
  written.reserve(groups.size() * 2);
  std::vector<std::vector<std::string_view>> added(media.size());
  bool changed = false;
  for (const auto& group : groups) {
    std::vector<size_t> members;
    for (size_t k = 0; k < media.size(); ++k)
      if (media[k].mid && std::find(group.begin(), group.end(), *media[k].mid) != group.end()) members.push_back(k);
    if (members.size() < 2) continue;
    auto own = [&](const std::optional<size_t>& line, std::string_view key) {
      return line ? attribute(lines[*line].text, key) : std::nullopt;
    };
    const Section& first = media[members.front()];
    const auto ufrag = own(first.ufrag, "ice-ufrag");
    const auto pwd = own(first.pwd, "ice-pwd");
    bool agree = true;
    // Optionals are compared, so sections that all lack a credential agree, while one that has it
    // beside one that does not disagree.
    for (size_t k : members) agree &= own(media[k].ufrag, "ice-ufrag") == ufrag && own(media[k].pwd, "ice-pwd") == pwd;
    // Each credential falls back to the session's on its own; if either is still unknown, the
    // group is left as it was.
    const auto want_ufrag = ufrag ? ufrag : session_ufrag, want_pwd = pwd ? pwd : session_pwd;
    if (agree || !want_ufrag || !want_pwd) continue;
    const std::string& ufrag_line = written.emplace_back("a=ice-ufrag:" + std::string(*want_ufrag));
    const std::string& pwd_line = written.emplace_back("a=ice-pwd:" + std::string(*want_pwd));
    for (size_t k : members) {
      const Section& m = media[k];
      // An existing credential line is overwritten where it stands; a missing one is queued for
      // the end of its section.
      if (m.ufrag) lines[*m.ufrag].text = ufrag_line;
      else added[k].push_back(ufrag_line);
      if (m.pwd) lines[*m.pwd].text = pwd_line;
      else added[k].push_back(pwd_line);
    }
    changed = true;
  }
  if (!changed) return std::string(sdp);
  const std::string_view eol = line_end(lines);
  std::string out;
  out.reserve(sdp.size() + 64);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].text;
    out += lines[i].end.empty() ? eol : lines[i].end;
    // A section's `end` is one past its last line, so its queued lines go out right after that
    // line, before the next "m=" line.
    for (size_t k = 0; k < media.size(); ++k)
      if (media[k].end == i + 1)
        for (auto a : added[k]) (out += a) += eol;
  }
  return out;
}

std::vector<RtcpFeedback> rtcp_feedback(std::string_view sdp, uint8_t payload_type) {
  const std::vector<Line> lines = split(sdp);
  const std::string pt = std::to_string(payload_type);
  // The trailing space keeps payload type 10 from matching the lines of 102.
  const std::string rtpmap = "a=rtpmap:" + pt + " ", fb = "a=rtcp-fb:" + pt + " ";
  size_t session_end = 0;
  std::vector<RtcpFeedback> out;
  for (const Section& m : sections(lines, session_end)) {
    if (std::none_of(lines.begin() + long(m.begin), lines.begin() + long(m.end),
                     [&](const Line& l) { return l.text.starts_with(rtpmap); }))
      continue;
    for (size_t i = m.begin; i < m.end; ++i) {
      const std::string_view t = lines[i].text;
      if (!t.starts_with(fb) && !t.starts_with("a=rtcp-fb:* ")) continue;
      const auto w = words(t.substr(t.find(' ') + 1));
      if (w.empty()) continue;
      // The parameter is all that follows the type ("tmmbr smaxpr=120"), so
      // that it compares as the line does.
      std::string parameter;
      for (size_t k = 1; k < w.size(); ++k) (parameter += k > 1 ? " " : "") += w[k];
      out.push_back({std::string(w[0]), std::move(parameter)});
    }
    // Only the first section with the rtpmap line is read.
    break;
  }
  return out;
}

std::string with_rtcp_feedback(std::string_view sdp, uint8_t payload_type,
                               const std::vector<RtcpFeedback>& feedback) {
  std::vector<Line> lines = split(sdp);
  const std::string pt = std::to_string(payload_type);
  const std::string rtpmap = "a=rtpmap:" + pt + " ", fmtp = "a=fmtp:" + pt + " ", fb = "a=rtcp-fb:" + pt + " ";
  size_t session_end = 0;
  const std::vector<Section> media = sections(lines, session_end);
  for (const Section& m : media) {
    if (std::none_of(lines.begin() + long(m.begin), lines.begin() + long(m.end),
                     [&](const Line& l) { return l.text.starts_with(rtpmap); }))
      continue;
    // Moves at least as far as the rtpmap line, which the check above has found in this section.
    size_t after = m.begin;  // the last of the payload type's lines
    std::vector<std::vector<std::string_view>> present;
    for (size_t i = m.begin; i < m.end; ++i) {
      const std::string_view t = lines[i].text;
      if (t.starts_with(rtpmap) || t.starts_with(fmtp) || t.starts_with(fb)) after = i;
      if (t.starts_with(fb) || t.starts_with("a=rtcp-fb:* ")) present.push_back(words(t.substr(t.find(' ') + 1)));
    }
    // Compared word by word, as the lines are read; a deque keeps the views
    // into the lines added so far valid.
    std::deque<std::string> missing;
    for (const auto& f : feedback) {
      std::string line = fb + f.type + (f.parameter.empty() ? "" : " " + f.parameter);
      // These words view the local `line`, whose characters may move with it below; that is why
      // the words remembered in `present` are taken again from the stored copy.
      auto want = words(std::string_view(line).substr(fb.size()));
      if (std::find(present.begin(), present.end(), want) != present.end()) continue;
      const std::string& added = missing.emplace_back(std::move(line));
      // Remembering the new line as present makes a repeated entry in `feedback` add nothing the
      // second time.
      present.push_back(words(std::string_view(added).substr(fb.size())));
    }
    if (missing.empty()) return std::string(sdp);
    const std::string_view eol = line_end(lines);
    std::vector<Line> out(lines.begin(), lines.begin() + long(after) + 1);
    if (out.back().end.empty()) out.back().end = eol;
    for (const auto& l : missing) out.push_back({l, eol});
    out.insert(out.end(), lines.begin() + long(after) + 1, lines.end());
    // The joined copy has to be made here, while `missing` still owns the added text.
    return join(out, eol);
  }
  return std::string(sdp);
}

std::optional<uint8_t> video_extmap_id(std::string_view sdp, std::string_view uri) {
  const auto lines = split(sdp);
  const auto [begin, end] = first_video(lines);
  for (size_t i = begin; i < end; ++i) {
    if (auto id = extmap_id_of(lines[i].text, uri)) {
      // The first line naming the URI decides: an ID out of range, such as 0 or 300, ends the
      // search with none.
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
    // The new line goes before the "m=" line that follows the video section; when video is the
    // last section, the loop never reaches `end` and the line is appended after it.
    if (i == end) out += "a=extmap:" + std::to_string(id) + " " + std::string(uri) + std::string(eol);
    out += lines[i].text;
    // An unterminated last line is completed only if the extmap line follows it; otherwise it
    // stays as it came.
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
  const std::string eol(line_end(lines));
  bool has_fmtp = false;
  bool has_rtpmap = false;
  // A pass of its own, because whether to insert after the rtpmap line depends on an fmtp line
  // that may stand further down.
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
      // The first fmtp line gives its place to the wanted text, and further ones for this payload
      // type are dropped.
      if (!written) out += wanted + std::string(l.end.empty() ? eol : l.end);
      written = true;
      continue;
    }
    out += l.text;
    out += l.end;
    if (!has_fmtp && !written && l.text.starts_with(rtpmap)) {
      // An rtpmap line that ends the text unterminated needs its line end first, or the fmtp text
      // would run on in the same line.
      if (l.end.empty()) out += eol;
      out += wanted + std::string(l.end.empty() ? eol : l.end);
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
  // One line end for the lines added, whatever the line before them ends in:
  // the end of a line cut short is only known once an edit has completed it.
  const std::string_view eol = line_end(lines);
  // Called at every "m=" line and once after the loop, so a data-channel section that ends the
  // text gets its line too; outside such a section it does nothing.
  auto close_section = [&] {
    if (in_application) out += wanted + std::string(eol);
    in_application = false;
  };
  for (const auto& l : lines) {
    if (l.text.starts_with("m=")) {
      // Must run before the flag is set for the new section, as it still refers to the one just
      // ended.
      close_section();
      in_application = l.text.starts_with("m=application ");
    } else if (in_application && l.text.starts_with(key)) {
      // Old limits are dropped wherever they stand in the section, since close_section writes the
      // one that counts.
      continue;
    }
    out += l.text;
    out += l.end.empty() ? eol : l.end;
  }
  close_section();
  return out;
}

bool announces_ssrc(std::string_view sdp, uint32_t ssrc) {
  // The space after the number makes the match exact: SSRC 12 is not found in "a=ssrc:123 ".
  const std::string key = "a=ssrc:" + std::to_string(ssrc) + " ";
  for (const auto& l : split(sdp))
    if (l.text.starts_with(key)) return true;
  return false;
}

}  // namespace vxr::core::webrtc
