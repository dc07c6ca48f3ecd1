#include "session/displays.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vxr::core::session {

namespace {

template <class Key>
struct Register {
  std::mutex mutex;
  std::vector<std::pair<Key, uint32_t>> holds;

  auto find(const Key& key) {
    return std::find_if(holds.begin(), holds.end(), [&](const auto& e) { return e.first == key; });
  }
};

// Function-local statics: constructed on first use, never a global constructor order problem.
Register<const DesktopPicture*>& wallpaper_register() {
  static Register<const DesktopPicture*> r;
  return r;
}
Register<std::pair<const platform::DisplayModes*, uint32_t>>& mode_register() {
  static Register<std::pair<const platform::DisplayModes*, uint32_t>> r;
  return r;
}

}  // namespace

std::pair<uint32_t, uint32_t> screen_size(platform::ScreenSource& source, int32_t display) {
  if (display == kAllDisplays) {
    if (auto s = source.combined_screen()) return {s->w, s->h};
    return {1920, 1080};
  }
  auto screens = source.screens();
  if (display >= 0 && static_cast<size_t>(display) < screens.size()) {
    return {screens[display].w, screens[display].h};
  }
  return {1920, 1080};
}

proto::HostMsg displays_msg(platform::ScreenSource& source, int32_t selected) {
  proto::HostMsg::Displays d;
  d.screens = source.screens();
  if (selected != kAllDisplays) d.active = static_cast<uint32_t>(selected);
  d.all = selected == kAllDisplays;
  d.all_supported = source.combined_screen().has_value();
  return {d};
}

std::expected<void, std::string> wallpaper_acquire(const std::shared_ptr<DesktopPicture>& picture) {
  auto& r = wallpaper_register();
  std::lock_guard lock(r.mutex);
  if (auto it = r.find(picture.get()); it != r.holds.end()) {
    ++it->second;
    return {};
  }
  if (picture) {
    auto hidden = picture->hide();
    if (!hidden) return std::unexpected(hidden.error());
  }
  r.holds.emplace_back(picture.get(), 1);
  return {};
}

void wallpaper_release(const std::shared_ptr<DesktopPicture>& picture) {
  auto& r = wallpaper_register();
  std::lock_guard lock(r.mutex);
  auto it = r.find(picture.get());
  if (it == r.holds.end()) return;
  if (--it->second == 0) {
    r.holds.erase(it);
    if (picture) picture->restore();
  }
}

void mode_hold(const std::shared_ptr<platform::DisplayModes>& modes, uint32_t display) {
  auto& r = mode_register();
  std::lock_guard lock(r.mutex);
  std::pair key{static_cast<const platform::DisplayModes*>(modes.get()), display};
  if (auto it = r.find(key); it != r.holds.end()) {
    ++it->second;
  } else {
    r.holds.emplace_back(key, 1);
  }
}

bool mode_release(const std::shared_ptr<platform::DisplayModes>& modes, uint32_t display) {
  auto& r = mode_register();
  std::unique_lock lock(r.mutex);
  std::pair key{static_cast<const platform::DisplayModes*>(modes.get()), display};
  auto it = r.find(key);
  if (it != r.holds.end() && --it->second > 0) return false;
  if (it != r.holds.end()) r.holds.erase(it);
  lock.unlock();
  modes->restore_display_mode(display);
  return true;
}

bool desktop_changes_held() {
  {
    auto& r = wallpaper_register();
    std::lock_guard lock(r.mutex);
    if (!r.holds.empty()) return true;
  }
  auto& r = mode_register();
  std::lock_guard lock(r.mutex);
  return !r.holds.empty();
}

}  // namespace vxr::core::session
