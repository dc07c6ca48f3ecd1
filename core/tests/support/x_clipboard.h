// A clipboard on the X server's CLIPBOARD selection, text only, as an
// ordinary X client holds it: setting text takes the selection and serves it
// to whoever asks; reading asks the current owner for UTF8_STRING. Two of
// them on one display stand for the host's clipboard and another program of
// the local user. Pictures and file lists read none and are not written.
//
// Thread contract: any method from any thread. The object has its own X
// connection, served by its own thread; a read waits for the owner's answer
// at most two seconds (then none).
#pragma once

#include "platform/platform.h"

#include <memory>

namespace vxr::test {

class XClipboard : public core::platform::Clipboard {
 public:
  // None when the display cannot be opened.
  static std::shared_ptr<XClipboard> open(const std::string& display);
  ~XClipboard() override;

  std::optional<std::string> clipboard_text() override;
  std::optional<core::platform::ClipImage> clipboard_image() override { return std::nullopt; }
  std::optional<std::vector<std::string>> clipboard_files() override { return std::nullopt; }
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override;
  std::expected<void, std::string> set_clipboard_image(uint64_t, uint64_t, std::vector<uint8_t>) override {
    return std::unexpected("pictures are not served by this clipboard");
  }
  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>&) override {
    return std::unexpected("file lists are not served by this clipboard");
  }

  struct Impl;

 private:
  explicit XClipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxr::test
