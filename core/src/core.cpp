#include "core.h"

#include "fs/private_file.h"
#include "wallpaper/wallpaper.h"

#include <string_view>
#include <system_error>

namespace vxr::core {

void init_core(std::string version, std::filesystem::path dir) {
  set_app_version(std::move(version));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  // What writers killed mid-write left of the host's files (grants, trust,
  // display modes, the key) goes before anything reads the folder.
  // Earlier versions named them like a user's own files; those are matched
  // for the files the program keeps here only.
  static constexpr std::string_view kFiles[] = {"update-grace.json", "display_modes.json", "wallpaper.json",
                                                "vxr-wallpaper.png", "identity.key"};
  (void)vxr::fs::remove_stale_temporaries(dir, kFiles);
  set_data_dir(std::move(dir));
  if (auto state = wallpaper::state_path()) wallpaper::restore();
}

}  // namespace vxr::core
