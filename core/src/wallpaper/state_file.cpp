/*
 * Turns the list of slot addresses into a JSON array and back, keeping one entry per slot so that
 * position alone ties an address to its slot. Reading sorts failures into those worth another try
 * and those where the content itself is unusable.
 */
#include "wallpaper/state_file.h"

#include "fs/private_file.h"
#include "proto/json_file.h"

namespace vxr::core::wallpaper {

std::expected<void, std::string> write_state(const std::filesystem::path& path,
                                             const std::vector<std::optional<std::string>>& uris) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& uri : uris) list.push_back(uri ? nlohmann::json(*uri) : nlohmann::json());
  // Bytes that are not UTF-8 become the replacement character; the default handler would throw.
  std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return vxr::fs::write_private(path, text, {.make_folder = false});
}

std::expected<std::vector<std::optional<std::string>>, RestoreError> read_state(
    const std::filesystem::path& path) {
  using Kind = RestoreError::Kind;
  auto doc = json::read_file(path);
  if (!doc) {
    // Only malformed JSON condemns the file; any other read error may pass, so it maps to Retry.
    const bool bad = doc.error().kind == json::FileError::Kind::Malformed;
    return std::unexpected(RestoreError{bad ? Kind::BadFile : Kind::Retry, std::move(doc.error().text)});
  }
  if (!doc->is_array()) {
    return std::unexpected(RestoreError{Kind::BadFile, "oczekiwano tablicy adresow"});
  }
  std::vector<std::optional<std::string>> uris;
  for (const auto& item : *doc) {
    if (item.is_null()) {
      uris.emplace_back(std::nullopt);
    } else if (item.is_string()) {
      uris.emplace_back(item.get<std::string>());
    } else {
      // One wrong item rejects the whole list, as skipping it would shift the addresses behind it.
      return std::unexpected(RestoreError{Kind::BadFile, "oczekiwano tablicy adresow"});
    }
  }
  return uris;
}

}  // namespace vxr::core::wallpaper
