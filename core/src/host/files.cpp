/*
 * Reads a file's bytes unchanged into a string; a failed open or a read error gives none, not
 * partial text.
 */
#include "host/files.h"

#include <fstream>
#include <sstream>

namespace vxr::core::host {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file does not set badbit on `in`, so it gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace vxr::core::host
