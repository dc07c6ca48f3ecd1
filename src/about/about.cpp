/*
 * Gathers what an about screen shows: build and system details, and release notes fetched over
 * HTTP. The system name comes from an os-release file, with "Linux" as the fallback, while
 * about_info passes its version and build strings through. For the notes, release_notes tries
 * endpoints in order, decode_body turns the first response into UTF-8, and the JSON reader then
 * picks two fields from it. The to_json overloads turn either result into ordered JSON. Nothing is
 * cached, so a repeated call reads the file or the network again.
 */
#include "about/about.h"

#include "proto/json.h"
#include "text.h"
#include "updater/http.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace vxr::app::about {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A value of an os-release line: shell-quoted in " or ', or bare.
std::string unquote(std::string v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // A backslash is dropped only before ", \, $ or `; before anything else it stays as text.
      // The i + 2 bound keeps the closing quote from being taken as an escaped character.
      if (v[i] == '\\' && i + 2 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos)
        ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

// Code points are split into six-bit groups behind a lead byte that gives the length: 0xE9 becomes
// C3 A9, and 0xFFFD becomes EF BF BD.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// What the notes take from the manifest: its version and notes, each only
// where it is a string; a manifest that is no object has neither.
struct NotesDoc {
  core::json::Value version, notes;
};

core::json::Status read_json(const core::json::Doc& doc, NotesDoc& out) {
  if (!doc.is_object()) return {};
  core::json::Fields f(doc);
  f.optional("version", out.version).optional("notes", out.notes);
  return f.status();
}

// Returns the lowercased charset without parameters or quotes, or "" when there is none:
// text/plain; charset="ISO-8859-1" gives iso-8859-1.
std::string charset_of(const std::string& content_type) {
  const std::string t = lower(content_type);
  auto at = t.find("charset=");
  if (at == std::string::npos) return "";
  std::string cs = t.substr(at + 8);
  cs = cs.substr(0, cs.find_first_of("; "));
  if (cs.size() >= 2 && cs.front() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

}  // namespace

nlohmann::ordered_json to_json(const AboutInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["built"] = info.built;
  j["target"] = info.target;
  j["os"] = info.os;
  // An absent signer is written as null, so the key is present either way.
  j["signed_by"] = info.signed_by ? nlohmann::ordered_json(*info.signed_by) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const ReleaseNotes& notes) {
  nlohmann::ordered_json j;
  j["version"] = notes.version;
  j["notes"] = notes.notes;
  return j;
}

// The first PRETTY_NAME line decides. An unreadable file, a missing key and an empty value all end
// in "Linux".
std::string os_version(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = unquote(line.substr(12));
    return v.empty() ? "Linux" : crypto::text::lossy_utf8(v);
  }
  return "Linux";
}

AboutInfo about_info(std::string version, std::string built, const std::filesystem::path& os_release) {
  AboutInfo info;
  info.version = std::move(version);
  info.built = std::move(built);
  info.os = os_version(os_release);
  return info;
}

std::string decode_body(const std::string& body, const std::string& content_type) {
  std::string_view b = body;
  // A UTF-8 byte order mark outranks the declared charset and is stripped, so the JSON parser
  // doesn't meet it.
  if (b.starts_with("\xEF\xBB\xBF")) return crypto::text::lossy_utf8(b.substr(3));
  const std::string cs = charset_of(content_type);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii") {
    std::string out;
    // Latin-1 bytes equal their code points and can be encoded directly. ASCII has no meaning for
    // bytes from 0x80 up, so those become the replacement character.
    for (unsigned char c : b) append_utf8(out, cs == "us-ascii" && c >= 0x80 ? kReplacement : c);
    return out;
  }
  return crypto::text::lossy_utf8(b);
}

// Only a failed fetch moves on to the next endpoint; a body that was fetched but can't be parsed
// ends the call with the parse error. If every fetch fails, the last error is returned, and an
// empty list yields the initial message.
std::expected<ReleaseNotes, std::string> release_notes(const std::vector<std::string>& endpoints,
                                                       const NotesLimits& limits) {
  std::string last_error = "brak adresów manifestu";
  std::optional<std::string> body;
  for (const auto& url : endpoints) {
    updater::http::Options o;
    // The limits are set anew for each endpoint, so the total wait can grow with the length of the
    // list.
    o.connect_timeout = limits.connect;
    o.total_timeout = limits.total;
    o.max_body = 1 << 20;
    auto r = updater::http::get(url, o);
    if (!r) {
      last_error = r.error();
      continue;
    }
    body = decode_body(r->body, r->content_type);
    break;
  }
  if (!body) return std::unexpected(last_error);
  auto read = core::json::read_text<NotesDoc>(*body);
  if (!read) return std::unexpected(read.error());
  ReleaseNotes notes;
  if (read->version.is_string()) notes.version = read->version.get<std::string>();
  if (read->notes.is_string()) notes.notes = read->notes.get<std::string>();
  return notes;
}

}  // namespace vxr::app::about
