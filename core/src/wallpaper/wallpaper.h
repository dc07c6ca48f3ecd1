// Hides the desktop picture behind a small plain dark picture while viewers
// watch, and puts the user's pictures back afterwards, also after a crash.
//
// State lives in the core data directory: `wallpaper.json` holds the picture
// addresses shown before hiding (a compact JSON array, one string per slot;
// null is accepted when reading and leaves that slot alone) and exists exactly
// while the pictures are hidden or a restore is still owed. `vxr-wallpaper.png`
// is the plain picture (16×16 RGBA of rgb(32, 33, 36)), written anew at every
// hide and never deleted.
//
// Threads: hide, restore and restore_pending block and run on a worker of the
// blocking pool (or at start-up); every call into the desktop settings runs on
// the main thread through the runtime::Runner. Callers serialise hides and restores
// (the session engine holds one lock over its hide count), so none overlap.
#pragma once

#include "runtime/main_thread.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::wallpaper {

inline constexpr const char* kStateFile = "wallpaper.json";
inline constexpr const char* kPictureFile = "vxr-wallpaper.png";
// Where a state file that cannot be read as a state is moved.
inline constexpr const char* kBadStateFile = "wallpaper.json.bad";

// The system's desktop-picture settings as a list of slots, each holding one
// picture address (an absolute URL text, normally a file URL). Only ever
// called on the main thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The current address of every slot in slot order; none for an empty slot.
  // Fails when the settings cannot be reached at all.
  virtual std::expected<std::vector<std::optional<std::string>>, std::string> pictures() = 0;
  // Shows `uri` in slot `slot`; fails with the system's refusal.
  virtual std::expected<void, std::string> set_picture(size_t slot, const std::string& uri) = 0;
};

// GNOME's GSettings schema `schema` (normally "org.gnome.desktop.background"):
// slot 0 is "picture-uri", slot 1 "picture-uri-dark" (when the schema has it).
// Without the schema every call fails with
// "tapeta: brak schematu GSettings {schema} - zmiana tapety niemozliwa".
inline constexpr const char* kGnomeBackgroundSchema = "org.gnome.desktop.background";
std::unique_ptr<Desktop> gsettings_desktop(std::string schema = kGnomeBackgroundSchema);

// Why a restore failed, which tells restore_pending what to do with the file.
struct RestoreError {
  enum class Kind {
    Retry,    // the file stays and is tried again later
    BadFile,  // the file holds no readable state; keeping it would block
              // every later hide, so it is moved aside
  };
  Kind kind = Kind::Retry;
  std::string text;
};

// The desktop-picture back end: puts back the pictures saved in a state file.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::expected<void, RestoreError> restore(const std::filesystem::path& state_file) = 0;
};

// Restores through `desktop` on `runner`: the saved addresses are paired with
// the slots by position, up to the shorter list; a null or an address that is
// no URL leaves its slot alone; the first refusal stops. Both references must
// outlive the back end.
class DesktopBackend final : public Backend {
 public:
  DesktopBackend(Desktop& desktop, const runtime::Runner& runner) : desktop_(desktop), runner_(runner) {}
  std::expected<void, RestoreError> restore(const std::filesystem::path& state_file) override;

 private:
  Desktop& desktop_;
  const runtime::Runner& runner_;
};

// `wallpaper.json` in the core data directory; none while that is unset.
std::optional<std::filesystem::path> state_path();

// When `state_file` exists: restores through `backend`, then deletes the file
// and logs "tapeta przywrocona". A failed restore logs a warning and keeps the
// file for the next try; a file without a readable state is moved aside to
// `wallpaper.json.bad` with a warning.
void restore_pending(const std::filesystem::path& state_file, Backend& backend);

// Hides the pictures of every slot of `desktop`, saving their addresses in
// `state_file` first. Succeeds at once when a readable state file exists
// (hidden already, or a restore is owed). Failures:
//   "katalog"                              `state_file` has no folder
//   "png"                                  the plain picture did not encode
//   the system's error text                a file could not be written
//   "tapeta nie jest zwyklym obrazem: {}"  some slot shows no plain picture
//                                          file; nothing was changed
//   the desktop's refusal, or a runtime::Runner failure
// After a failure the slots already changed are put back at once.
std::expected<void, std::string> hide(const std::filesystem::path& state_file, Desktop& desktop,
                                      const runtime::Runner& runner);

// Whether the desktop named by `current_desktop` (the value of
// XDG_CURRENT_DESKTOP: a colon-separated list of names, compared without
// regard to case) draws its picture from GNOME's background settings: GNOME
// itself (also as "ubuntu:GNOME", "GNOME-Flashback:GNOME", "Budgie:GNOME")
// and the desktops whose shells read those settings, Unity, Budgie and
// Pantheon. Others keep their own (Cinnamon, MATE, Xfce, KDE, LXQt) or none
// (a bare window manager), even where GNOME's schema is installed; changing
// it there changes nothing on the screen.
bool desktop_reads_gnome_background(std::string_view current_desktop);

// The host's operations. hide() fails with "brak katalogu stanu" without a
// data directory, with "tapeta: pulpit {name} nie czyta ustawien
// org.gnome.desktop.background - zmiana tapety niemozliwa" (the name in
// quotes, as XDG_CURRENT_DESKTOP gives it) on a desktop that does not read
// GNOME's settings, and otherwise hides through GSettings on runtime::main_thread().
// restore() runs restore_pending on state_path() with the same back end on
// any desktop (it puts back the settings an earlier hide changed) and does
// nothing without a data directory.
std::expected<void, std::string> hide();
void restore();

// Whether the file at `path` (symbolic links followed) counts as a plain
// picture: a regular file whose extension, in lower case, is one of jpg, jpeg,
// png, gif, tif, tiff, bmp, heic, webp, or xml (a GNOME slideshow, which the
// saved address restores exactly).
bool is_plain_picture(const std::filesystem::path& path);

}  // namespace vxr::core::wallpaper
