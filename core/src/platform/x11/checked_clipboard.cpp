/*
 * Decorates another clipboard: a method takes the mutex, tests for a missing inner clipboard, then
 * forwards the call. One size test guards pictures in both directions, while file lists are
 * rebuilt before they are forwarded. Results of forwarded writes pass through one helper that logs
 * a failure and still hands it back to the caller.
 */
#include "platform/x11/checked_clipboard.h"

#include "log/log.h"

#include <filesystem>
#include <mutex>

namespace vxr::core::platform_x11 {
namespace {

namespace cp = platform;
constexpr std::string_view kTarget = "vxr_core::platform_x11";

bool valid_rgba(uint64_t w, uint64_t h, size_t bytes) {
  if (w == 0 || h == 0) return false;
  if (w > (uint64_t(1) << 32) || h > (uint64_t(1) << 32)) return false;
  // In 64 bits, 2^32 x 2^32 x 4 would wrap to 0 and match an empty buffer; 128 bits hold the 2^66.
  // A 2 x 3 picture needs exactly 24 bytes.
  const unsigned __int128 need = static_cast<unsigned __int128>(w) * h * 4;
  return need == bytes;
}

std::expected<void, std::string> logged(std::expected<void, std::string> set, std::string_view what) {
  if (!set) log::warn(kTarget, "{}{}", what, set.error());
  return set;
}

class CheckedClipboard final : public cp::Clipboard {
 public:
  explicit CheckedClipboard(std::shared_ptr<cp::Clipboard> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> clipboard_text() override {
    std::lock_guard lock(mutex_);
    return inner_ ? inner_->clipboard_text() : std::nullopt;
  }

  std::expected<void, std::string> set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (!inner_) return std::unexpected(kNone);
    return logged(inner_->set_clipboard_text(text), "");
  }

  std::optional<cp::ClipImage> clipboard_image() override {
    std::lock_guard lock(mutex_);
    if (!inner_) return std::nullopt;
    auto img = inner_->clipboard_image();
    if (!img || !valid_rgba(img->width, img->height, img->rgba.size())) return std::nullopt;
    return img;
  }

  std::expected<void, std::string> set_clipboard_image(uint64_t width, uint64_t height,
                                                       std::vector<uint8_t> rgba) override {
    // Needs only the arguments, so it is settled before waiting for the lock.
    if (!valid_rgba(width, height, rgba.size())) return std::unexpected("not width x height RGBA pixels");
    std::lock_guard lock(mutex_);
    if (!inner_) return std::unexpected(kNone);
    return logged(inner_->set_clipboard_image(width, height, std::move(rgba)), "");
  }

  std::optional<std::vector<std::string>> clipboard_files() override {
    std::lock_guard lock(mutex_);
    if (!inner_) return std::nullopt;
    auto files = inner_->clipboard_files();
    if (!files || files->empty()) return std::nullopt;
    return files;
  }

  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mutex_);
    if (!inner_) return std::unexpected(kNone);
    // The new list is complete before the clipboard is touched, so a list
    // that cannot be written leaves the user's clipboard as it was.
    std::vector<std::string> files;
    for (const auto& p : paths) {
      if (p.empty()) continue;
      std::error_code ec;
      // Resolved against the process's current directory: in /home/u, "a.txt" becomes
      // /home/u/a.txt. The file need not exist; a path that fails to resolve is skipped and the
      // rest still go.
      auto abs = std::filesystem::absolute(p, ec);
      if (!ec) files.push_back(abs.string());
    }
    if (files.empty()) return logged(std::unexpected("no file path to put"), kFilesFailed);
    return logged(inner_->set_clipboard_files(files), kFilesFailed);
  }

 private:
  static constexpr const char* kNone = "no clipboard";
  static constexpr std::string_view kFilesFailed = "schowek: wstawienie plikow: ";

  // Not recursive and held during the inner call, so an inner clipboard that called back into this
  // object on the same thread would deadlock.
  std::mutex mutex_;
  const std::shared_ptr<cp::Clipboard> inner_;
};

}  // namespace

std::shared_ptr<platform::Clipboard> checked_clipboard(std::shared_ptr<platform::Clipboard> inner) {
  return std::make_shared<CheckedClipboard>(std::move(inner));
}

}  // namespace vxr::core::platform_x11
