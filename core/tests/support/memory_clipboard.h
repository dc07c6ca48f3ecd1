// An in-memory clipboard backend for the X11 platform's tests: one kind of
// content at a time, like the real clipboard, and a switch that makes the
// next file-list write fail.
#pragma once

#include "platform/x11/platform_x11.h"

#include <mutex>

namespace vxr::test {

class MemoryClipboard : public core::platform_x11::ClipboardBackend {
 public:
  std::optional<std::string> text() override;
  std::optional<core::platform::ClipImage> image() override;
  std::optional<std::vector<std::string>> files() override;
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<void, std::string> set_image(const core::platform::ClipImage& image) override;
  std::expected<void, std::string> set_files(const std::vector<std::string>& paths) override;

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
