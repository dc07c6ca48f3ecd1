/*
 * Holds text, an image or a file list in three optionals, of which at most one is filled. A
 * successful write sets its own kind and clears the other two under one mutex, so a reader never
 * meets a half-made change.
 */
#include "memory_clipboard.h"

namespace vxr::test {

std::optional<std::string> MemoryClipboard::clipboard_text() {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<core::platform::ClipImage> MemoryClipboard::clipboard_image() {
  std::lock_guard lock(mutex_);
  return image_;
}

std::optional<std::vector<std::string>> MemoryClipboard::clipboard_files() {
  std::lock_guard lock(mutex_);
  return files_;
}

std::expected<void, std::string> MemoryClipboard::set_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Counts successful writes, even when the content is the same as before.
  ++writes_;
  text_ = text;
  image_.reset();
  files_.reset();
  return {};
}

std::expected<void, std::string> MemoryClipboard::set_clipboard_image(uint64_t width, uint64_t height,
                                                                      std::vector<uint8_t> rgba) {
  std::lock_guard lock(mutex_);
  ++writes_;
  text_.reset();
  image_ = core::platform::ClipImage{width, height, std::move(rgba)};
  files_.reset();
  return {};
}

std::expected<void, std::string> MemoryClipboard::set_clipboard_files(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  // The scripted failure works once and leaves both the content and the write count as they were.
  if (fail_files_) {
    auto why = std::move(*fail_files_);
    fail_files_.reset();
    return std::unexpected(why);
  }
  ++writes_;
  text_.reset();
  image_.reset();
  files_ = paths;
  return {};
}

void MemoryClipboard::fail_next_files(std::string why) {
  std::lock_guard lock(mutex_);
  // Affects file lists only; calling it again before such a write replaces the reason.
  fail_files_ = std::move(why);
}

int MemoryClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace vxr::test
