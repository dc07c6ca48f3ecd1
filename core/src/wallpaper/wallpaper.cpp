/*
 * Swaps the desktop's pictures for a generated plain one and later puts the saved addresses back.
 * Hiding writes the plain picture, checks the slots, saves their addresses and only then changes
 * the settings; the state file on disk is thus the sole record of what must be undone. Restoring
 * reads that file, sets the slots and deletes it after success. File work stays on the calling
 * thread, while calls to the Desktop go through the Runner. A failed hide ends in the same restore
 * path as a start after a crash.
 */
#include "wallpaper/wallpaper.h"

#include "png/png.h"
#include "runtime/process_info.h"
#include "log/log.h"
#include "fs/private_file.h"
#include "wallpaper/state_file.h"
#include "log/debug_text.h"
#include "runtime/glib_ptr.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace vxr::core::wallpaper {
namespace {

constexpr const char* kTarget = "vxr_core::wallpaper";
constexpr const char* kImpTarget = "vxr_core::wallpaper::imp";

constexpr uint32_t kPlainSide = 16;
constexpr std::array<uint8_t, 4> kPlainColour = {32, 33, 36, 255};

// The local file a picture address names, when it is a file URL.
std::optional<std::filesystem::path> file_of(const std::string& uri) {
  // GLib returns null for a malformed address or a scheme other than file, so an http picture has
  // no local file here.
  runtime::GText name(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
  if (!name) return std::nullopt;
  return std::filesystem::path(name.get());
}

bool is_url(const std::string& text) { return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr); }

// Debug form of the address list: [Some("file:///a.jpg"), None].
std::string debug_list(const std::vector<std::optional<std::string>>& uris) {
  std::string out = "[";
  for (size_t i = 0; i < uris.size(); ++i) {
    if (i) out += ", ";
    if (!uris[i]) {
      out += "None";
      continue;
    }
    out += "Some(" + debug_quoted(*uris[i]) + ")";
  }
  return out + "]";
}

// Repeats the one colour for each pixel: 16 × 16 pixels of 4 bytes make 1024 bytes.
std::vector<uint8_t> plain_pixels() {
  std::vector<uint8_t> px;
  px.reserve(kPlainSide * kPlainSide * 4);
  for (uint32_t i = 0; i < kPlainSide * kPlainSide; ++i) px.insert(px.end(), kPlainColour.begin(), kPlainColour.end());
  return px;
}

// Runs on the main thread: check every slot, save, then change them in order.
runtime::Runner::Result hide_on_main(Desktop& desktop, const std::filesystem::path& state_file,
                            const std::filesystem::path& picture) {
  auto uris = desktop.pictures();
  if (!uris) return std::unexpected(uris.error());
  // The whole list is checked before anything is saved or changed. An empty slot fails as well,
  // since it leaves `file` unset, and the error shows every slot, not just the failing one.
  for (const auto& uri : *uris) {
    std::optional<std::filesystem::path> file;
    if (uri && is_url(*uri)) file = file_of(*uri);
    if (!file || !is_plain_picture(*file)) {
      return std::unexpected(fmt::format("tapeta nie jest zwyklym obrazem: {}", debug_list(*uris)));
    }
  }
  // The save must come before the first set_picture: from then on the settings no longer hold the
  // user's addresses, and a crash between two slots can only be undone from this file.
  if (auto w = write_state(state_file, *uris); !w) return w;

  // GLib needs an absolute path here and returns null for a relative one. The state file exists by
  // now, so hide() runs a restore that clears it away.
  runtime::GText picture_uri(g_filename_to_uri(picture.c_str(), nullptr, nullptr));
  if (!picture_uri) return std::unexpected(fmt::format("tapeta: sciezka {} bez adresu", picture.string()));
  const std::string uri(picture_uri.get());
  for (size_t slot = 0; slot < uris->size(); ++slot) {
    if (auto set = desktop.set_picture(slot, uri); !set) return set;
  }
  log::info(kImpTarget, "tapeta ukryta na {} ekranach", uris->size());
  return {};
}

runtime::Runner::Result hide_steps(const std::filesystem::path& state_file, Desktop& desktop,
                          const runtime::Runner& runner) {
  const std::filesystem::path folder = state_file.parent_path();
  // A bare file name such as wallpaper.json has an empty parent path.
  if (folder.empty()) return std::unexpected("katalog");
  auto png = png::png_encode(kPlainSide, kPlainSide, plain_pixels());
  if (!png) return std::unexpected("png");
  const std::filesystem::path picture = folder / kPictureFile;
  // The desktop reads the picture; it need not be private.
  const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
  // The picture is on disk before any setting names it, so the desktop is never pointed at a file
  // still to be written.
  if (auto w = vxr::fs::write_private(picture, bytes, {.mode = 0644, .make_folder = false}); !w) return w;
  return runner.run([&] { return hide_on_main(desktop, state_file, picture); });
}

std::filesystem::path bad_path(const std::filesystem::path& state_file) {
  return state_file.parent_path() / kBadStateFile;
}

// A state file that cannot be a state any more goes out of the way, so it
// neither blocks hiding nor is lost for someone looking into it.
void set_aside(const std::filesystem::path& state_file, const std::string& why) {
  std::error_code ec;
  // On POSIX the rename replaces an earlier file of that name, so only the latest damaged state is
  // kept.
  std::filesystem::rename(state_file, bad_path(state_file), ec);
  if (ec) {
    log::warn(kTarget, "tapeta: uszkodzony {}: {} - nie udalo sie odlozyc: {}",
              state_file.string(), why, ec.message());
    return;
  }
  log::warn(kTarget, "tapeta: uszkodzony {}: {} - odlozony jako {}", state_file.string(), why,
            bad_path(state_file).string());
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as present.
  // Errors such as a denied folder count as absent.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace

bool is_plain_picture(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 10> kTypes = {
      "jpg", "jpeg", "png", "gif", "tif", "tiff", "bmp", "heic", "webp", "xml"};
  std::error_code ec;
  // With an error code the check returns false instead of throwing, so a missing file is simply no
  // plain picture.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::string ext = path.extension().string();
  // The extension includes its dot: "a.JPG" gives ".JPG" and then "jpg", while "photo." gives just
  // "." and is refused here.
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end();
}

std::expected<void, RestoreError> DesktopBackend::restore(const std::filesystem::path& state_file) {
  auto state = read_state(state_file);
  if (!state) return std::unexpected(state.error());
  auto done = runner_.run([&]() -> runtime::Runner::Result {
    auto current = desktop_.pictures();
    if (!current) return std::unexpected(current.error());
    // The number of slots can differ from the time of saving, for example when the schema has
    // gained or lost the dark key. Two saved addresses and one current slot restore slot 0 only.
    const size_t n = std::min(current->size(), state->size());
    for (size_t slot = 0; slot < n; ++slot) {
      const auto& saved = (*state)[slot];
      if (!saved || !is_url(*saved)) continue;
      if (auto set = desktop_.set_picture(slot, *saved); !set) return set;
    }
    return {};
  });
  // Trouble with the settings says nothing against the file, so it is always Retry and the saved
  // addresses survive.
  if (!done) return std::unexpected(RestoreError{RestoreError::Kind::Retry, done.error()});
  return {};
}

std::optional<std::filesystem::path> state_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / kStateFile;
}

void restore_pending(const std::filesystem::path& state_file, Backend& backend) {
  if (!present(state_file)) return;
  auto restored = backend.restore(state_file);
  if (restored) {
    std::error_code ec;
    // The file goes only after every slot was set. If the process ends earlier, the next run sets
    // the same addresses again.
    std::filesystem::remove(state_file, ec);
    log::info(kTarget, "tapeta przywrocona");
    return;
  }
  if (restored.error().kind == RestoreError::Kind::BadFile) {
    set_aside(state_file, restored.error().text);
    return;
  }
  log::warn(kTarget, "tapeta: przywracanie: {} (sprobuje przy nastepnym starcie)",
            restored.error().text);
}

std::expected<void, std::string> hide(const std::filesystem::path& state_file, Desktop& desktop,
                                      const runtime::Runner& runner) {
  if (present(state_file)) {
    auto state = read_state(state_file);
    // Hiding again over an existing state would read the plain picture's address from the settings
    // and save it as the user's own. A file that merely cannot be read now is therefore left alone
    // too.
    if (state || state.error().kind != RestoreError::Kind::BadFile) return {};
    // A file that holds no state would make this and every later hide a
    // no-op reporting success while nothing is hidden.
    set_aside(state_file, state.error().text);
  }
  auto hidden = hide_steps(state_file, desktop, runner);
  if (!hidden) {
    DesktopBackend backend(desktop, runner);
    // If hiding failed before the save there is no state file and this does nothing. Otherwise it
    // sets the saved addresses, including those of slots not yet changed, and removes the file;
    // should that fail as well, the file stays for a later restore. The caller gets the first
    // error either way.
    restore_pending(state_file, backend);
  }
  return hidden;
}

bool desktop_reads_gnome_background(std::string_view current_desktop) {
  static constexpr std::array<std::string_view, 4> kReaders = {"GNOME", "Unity", "Budgie", "Pantheon"};
  auto same = [](std::string_view a, std::string_view b) {
    // Both ranges are given with their ends, so lengths must match too: "GNOME-Flashback" alone
    // does not equal "GNOME".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
      return std::tolower(x) == std::tolower(y);
    });
  };
  // For "ubuntu:GNOME" the first name spans 0 to 6, and the next search starts at 7 and matches.
  // The last name sets `at` past the size, which ends the loop; an empty text is compared once as
  // an empty name and matches nothing.
  for (size_t at = 0; at <= current_desktop.size();) {
    size_t end = current_desktop.find(':', at);
    if (end == std::string_view::npos) end = current_desktop.size();
    const std::string_view name = current_desktop.substr(at, end - at);
    for (auto reader : kReaders) {
      if (same(name, reader)) return true;
    }
    at = end + 1;
  }
  return false;
}

std::expected<void, std::string> hide() {
  auto path = state_path();
  if (!path) return std::unexpected("brak katalogu stanu");
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  // An unset variable is treated as an empty list and so refused.
  if (!desktop_reads_gnome_background(current ? current : "")) {
    return std::unexpected(fmt::format("tapeta: pulpit {} nie czyta ustawien {} - zmiana tapety niemozliwa",
                                       debug_quoted(current ? current : ""), kGnomeBackgroundSchema));
  }
  auto desktop = gsettings_desktop();
  runtime::Runner runner(runtime::main_thread());
  return hide(*path, *desktop, runner);
}

void restore() {
  auto path = state_path();
  if (!path) return;
  // Where the schema is missing, reading the slots fails with Retry, so a pending state file is
  // kept.
  auto desktop = gsettings_desktop();
  runtime::Runner runner(runtime::main_thread());
  DesktopBackend backend(*desktop, runner);
  restore_pending(*path, backend);
}

}  // namespace vxr::core::wallpaper
