// An in-memory clipboard for the X11 platform's tests (and the bridge's): one kind of
// content at a time, like the real clipboard, and a switch that makes the
// next file-list write fail.
#pragma once

#include "platform/platform.h"

#include <mutex>

namespace vxr::test {

class MemoryClipboard : public core::platform::Clipboard {
 public:
  std::optional<std::string> clipboard_text() override;
  std::optional<core::platform::ClipImage> clipboard_image() override;
  std::optional<std::vector<std::string>> clipboard_files() override;
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override;
  std::expected<void, std::string> set_clipboard_image(uint64_t width, uint64_t height,
                                                       std::vector<uint8_t> rgba) override;
  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths) override;

  void fail_next_files(std::string why);
  int writes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<core::platform::ClipImage> image_;
  std::optional<std::vector<std::string>> files_;
  std::optional<std::string> fail_files_;
  int writes_ = 0;
};

}  // namespace vxr::test
