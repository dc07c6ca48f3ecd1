// The about card's answers: what this program is (about_info) and the notes
// of the newest release (release_notes). Both are computed afresh on every
// call. Plain blocking functions, any thread; the commands run them on the
// blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vxr::app::about {

// {version, built, target, os, signed_by} in this order.
struct AboutInfo {
  std::string version;
  std::string built;  // YYYY-MM-DD
  std::string target = "linux-x86_64";
  std::string os;     // "" when the query did not complete
  std::optional<std::string> signed_by;  // no code-signing identity on Linux
};
nlohmann::ordered_json to_json(const AboutInfo& info);

// PRETTY_NAME of an os-release file; "Linux" when it cannot be read or
// names none.
std::string os_version(const std::filesystem::path& os_release = "/etc/os-release");

AboutInfo about_info(std::string version, std::string built,
                     const std::filesystem::path& os_release = "/etc/os-release");

struct ReleaseNotes {
  std::string version;
  std::string notes;
};
nlohmann::ordered_json to_json(const ReleaseNotes& notes);

struct NotesLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(30)};
};

// Tries the manifest endpoints in order until one delivers a body (any
// status); fails with the last transfer error, or with the JSON parser's
// message when the delivered body is not JSON.
std::expected<ReleaseNotes, std::string> release_notes(const std::vector<std::string>& endpoints,
                                                       const NotesLimits& limits = {});

// A body as text: the charset of `content_type` (UTF-8 unless it names
// ISO-8859-1 or US-ASCII), a byte-order mark first wins and is dropped,
// undecodable bytes become U+FFFD.
std::string decode_body(const std::string& body, const std::string& content_type);

}  // namespace vxr::app::about
