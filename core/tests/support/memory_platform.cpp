/*
 * Plays the platform in memory: tests script it through setters, the host calls it as usual, and
 * the calls are recorded for later checks. Frames come only from push_frame(), which feeds the
 * captures running at that moment. Clipboard state has its own mutex, apart from the one for
 * screens, captures and input, so a held clipboard call does not block those. Gates park chosen
 * calls until the test releases them, which makes slow system calls reproducible.
 */
#include "memory_platform.h"

#include <algorithm>

namespace vxr::test {

namespace cp = core::platform;

void CallGate::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void CallGate::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Notifies after unlocking, so the parked threads can take the lock at once.
  open_.notify_all();
}

int CallGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// The caller must hold the lock. Waiting gives it up, so other calls go on while this one is
// parked, and it is held again on return. An open gate lets the call straight through.
void CallGate::pass(std::unique_lock<std::mutex>& lock) {
  ++waiting_;
  open_.wait(lock, [&] { return !held_; });
  --waiting_;
}

// One running capture. The sink is called under the capture's own mutex, so
// once the handle's destructor has taken that mutex no call is in flight and
// none follows.
struct MemoryPlatform::Capture {
  std::mutex mutex;
  bool running = true;
  uint32_t width, height;
  cp::FrameSink sink;
};

class MemoryPlatform::Handle final : public cp::CaptureSession {
 public:
  // The owner is a bare pointer, so the platform must outlive its capture handles.
  Handle(MemoryPlatform* owner, std::shared_ptr<Capture> c) : owner_(owner), capture_(std::move(c)) {}
  std::optional<std::string> error() const override {
    std::lock_guard lock(owner_->mutex_);
    // The error belongs to the platform, so all running captures report the same one.
    return owner_->capture_error_;
  }
  ~Handle() override {
    {
      // Waits for a sink call in progress, and is released before the platform's mutex is taken,
      // because that sink may itself be calling the platform. A sink must not destroy its own
      // handle: its thread already holds this mutex.
      std::lock_guard lock(capture_->mutex);
      capture_->running = false;
    }
    std::lock_guard lock(owner_->mutex_);
    std::erase(owner_->captures_, capture_);
  }

 private:
  MemoryPlatform* owner_;
  std::shared_ptr<Capture> capture_;
};

MemoryPlatform::MemoryPlatform() { set_screens({{0, 1920, 1080, "Display 1"}}); }

void MemoryPlatform::set_screens(std::vector<cp::Screen> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
  // Modes and original sizes run parallel to the screens. Resizing keeps the entries of indices
  // that remain, so going from one screen to two keeps the first one's modes and adds an empty
  // list.
  modes_.resize(screens_.size());
  original_.resize(screens_.size());
}

void MemoryPlatform::set_modes(uint32_t screen, std::vector<cp::DisplayMode> modes) {
  std::lock_guard lock(mutex_);
  // An unknown screen is ignored here, while calls that go through index() fall back to screen 0.
  if (screen < modes_.size()) modes_[screen] = std::move(modes);
}

void MemoryPlatform::set_host_state(std::optional<std::string> state) {
  std::lock_guard lock(mutex_);
  host_state_ = std::move(state);
}

void MemoryPlatform::set_own_window(bool hit) {
  std::lock_guard lock(mutex_);
  own_window_ = hit;
}

void MemoryPlatform::fail_next_capture(std::string error) {
  std::lock_guard lock(mutex_);
  // Used up by the next capture start, unlike the error of set_capture_error(), which stays until
  // it is changed.
  capture_failure_ = std::move(error);
}

void MemoryPlatform::set_capture_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  capture_error_ = std::move(error);
}

void MemoryPlatform::set_combined(std::optional<cp::Screen> screen) {
  std::lock_guard lock(mutex_);
  combined_ = std::move(screen);
}

std::optional<cp::Screen> MemoryPlatform::combined_screen() {
  std::lock_guard lock(mutex_);
  return combined_;
}

void MemoryPlatform::fail_hide_wallpaper(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  hide_failure_ = std::move(error);
}

// The three gates differ in reach: this one stops all clipboard calls, the text gate stops text
// reads and writes, and the write gate stops writes of any kind.
void MemoryPlatform::hold_clipboard() { clip_gate_.hold(); }
void MemoryPlatform::hold_clipboard_text() { clip_text_gate_.hold(); }
void MemoryPlatform::hold_clipboard_writes() { clip_write_gate_.hold(); }

// Opens all three gates, whichever of them was held.
void MemoryPlatform::release_clipboard() {
  clip_gate_.release();
  clip_text_gate_.release();
  clip_write_gate_.release();
}

int MemoryPlatform::clipboard_waiting() const {
  // A call is parked at one gate at a time, so the sum is the number of parked calls.
  return clip_gate_.waiting() + clip_text_gate_.waiting() + clip_write_gate_.waiting();
}

int MemoryPlatform::clipboard_text_reads() const {
  // Takes the mutex without passing the gates, so a test can read the counter while clipboard
  // calls are parked.
  std::lock_guard lock(clip_mutex_);
  return clip_text_reads_;
}

int MemoryPlatform::clipboard_file_reads() const {
  std::lock_guard lock(clip_mutex_);
  return clip_file_reads_;
}

// Returns the lock still held, so the caller's work happens under the same lock that passed the
// gates. A text write passes all three gates, an image write the first and the last.
std::unique_lock<std::mutex> MemoryPlatform::clip_lock(bool text, bool write) {
  std::unique_lock lock(clip_mutex_);
  clip_gate_.pass(lock);
  if (text) clip_text_gate_.pass(lock);
  if (write) clip_write_gate_.pass(lock);
  return lock;
}

void MemoryPlatform::hold_diagnostics() { diagnostics_gate_.hold(); }
void MemoryPlatform::release_diagnostics() { diagnostics_gate_.release(); }
void MemoryPlatform::hold_modes() { modes_gate_.hold(); }
void MemoryPlatform::release_modes() { modes_gate_.release(); }
int MemoryPlatform::modes_waiting() const { return modes_gate_.waiting(); }

std::vector<std::string> MemoryPlatform::mode_calls() const {
  std::lock_guard lock(mutex_);
  return mode_calls_;
}

void MemoryPlatform::push_frame(const Frame& frame) {
  // Sinks run on a copy of the list without the platform's mutex, so they may call the platform.
  // The copy also keeps a capture alive if its handle goes meanwhile.
  std::vector<std::shared_ptr<Capture>> running;
  {
    std::lock_guard lock(mutex_);
    running = captures_;
  }
  for (auto& c : running) {
    std::lock_guard lock(c->mutex);
    // False when the handle was destroyed after the list was copied.
    if (c->running) c->sink(frame);
  }
}

MemoryPlatform::Frame MemoryPlatform::make_frame(uint32_t width, uint32_t height, uint8_t grey) {
  Frame f;
  f.captured_at = std::chrono::steady_clock::now();
  // Clearing the lowest bit rounds down to an even size: 1281x721 becomes 1280x720.
  f.width = width & ~1u;
  f.height = height & ~1u;
  // Widening the first factor keeps the product out of 32-bit arithmetic. All four bytes of a
  // pixel get the grey value.
  f.pixel_buffer = cp::bgrx_buffer(width, height, std::vector<uint8_t>(size_t{width} * height * 4, grey));
  return f;
}

std::vector<cp::InputEvent> MemoryPlatform::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

size_t MemoryPlatform::captures_running() const {
  std::lock_guard lock(mutex_);
  return captures_.size();
}

std::vector<MemoryPlatform::CaptureRequest> MemoryPlatform::capture_requests() const {
  std::lock_guard lock(mutex_);
  return capture_requests_;
}

std::vector<std::pair<uint32_t, cp::DisplayMode>> MemoryPlatform::mode_changes() const {
  std::lock_guard lock(mutex_);
  return mode_changes_;
}

// Falls back to the first screen for an unknown number. The caller must hold the mutex and have
// checked that there is a screen at all, since 0 is no valid index into an empty list.
uint32_t MemoryPlatform::index(uint32_t screen) const {
  return screen < screens_.size() ? screen : 0;
}

std::vector<cp::Screen> MemoryPlatform::screens() {
  std::lock_guard lock(mutex_);
  return screens_;
}

std::vector<uint32_t> MemoryPlatform::prepared_captures() const {
  std::lock_guard lock(mutex_);
  return prepared_captures_;
}

namespace {
// Carries nothing but the screen number, which start_prepared_capture() compares with the screen
// it is asked for.
struct Readied final : cp::PreparedCapture {
  explicit Readied(uint32_t s) : screen(s) {}
  uint32_t screen;
};
}  // namespace

cp::PreparedCaptureRef MemoryPlatform::prepare_capture(uint32_t screen) {
  std::lock_guard lock(mutex_);
  prepared_captures_.push_back(screen);
  return std::make_unique<Readied>(screen);
}

std::expected<cp::CaptureHandle, std::string> MemoryPlatform::start_prepared_capture(
    uint32_t screen, uint32_t fps, uint32_t max_width, cp::FrameSink sink, cp::PreparedCaptureRef prepared) {
  // A missing token, one of another type or one for another screen only marks the request as not
  // prepared; the capture is still started.
  const auto* readied = dynamic_cast<const Readied*>(prepared.get());
  return start(screen, fps, max_width, std::move(sink), readied && readied->screen == screen);
}

std::expected<cp::CaptureHandle, std::string> MemoryPlatform::start_capture(uint32_t screen,
                                                                            uint32_t fps,
                                                                            uint32_t max_width,
                                                                            cp::FrameSink sink) {
  return start(screen, fps, max_width, std::move(sink), false);
}

std::expected<cp::CaptureHandle, std::string> MemoryPlatform::start(uint32_t screen, uint32_t fps,
                                                                    uint32_t max_width, cp::FrameSink sink,
                                                                    bool prepared) {
  std::lock_guard lock(mutex_);
  // Recorded before anything can fail, with the screen number as asked for, so refused attempts
  // show up too.
  capture_requests_.push_back({screen, fps, max_width, prepared});
  // Comes before the check for screens, so the scripted failure is used up even when there are
  // none.
  if (capture_failure_) {
    auto e = std::move(*capture_failure_);
    capture_failure_.reset();
    return std::unexpected(std::move(e));
  }
  if (screens_.empty()) return std::unexpected("no display");
  const auto& s = screens_[index(screen)];
  auto [w, h] = cp::capture_size(s.w, s.h, max_width);
  auto c = std::make_shared<Capture>();
  c->width = w;
  c->height = h;
  c->sink = std::move(sink);
  // The list and the handle share the capture; the handle's destructor finds it here by pointer
  // and removes it.
  captures_.push_back(c);
  return std::make_unique<Handle>(this, std::move(c));
}

core::session::HostServices MemoryPlatform::services(
    const std::shared_ptr<MemoryPlatform>& platform,
    std::shared_ptr<core::session::InputReport> report) {
  // The same object fills the first two services.
  return {platform, platform, std::move(report)};
}

cp::InjectResult MemoryPlatform::inject(uint32_t, const cp::InputEvent& event,
                                        cp::InjectCheck check) {
  std::lock_guard lock(mutex_);
  // A refused event is returned as text and does not appear in injected(). With any other check
  // the own-window switch has no effect.
  if (check == cp::InjectCheck::kTarget && own_window_) {
    return {cp::InjectOutcome::kOwnWindow, cp::to_text(event)};
  }
  injected_.push_back(event);
  return {};
}

// Works only while a shared_ptr owns the platform, as the harness arranges; otherwise it throws.
// The result keeps the platform alive.
std::shared_ptr<cp::Clipboard> MemoryPlatform::clipboard() { return shared_from_this(); }

std::optional<std::string> MemoryPlatform::clipboard_text() {
  auto lock = clip_lock(true, false);
  // Counted after the gates, so a parked read does not show yet.
  ++clip_text_reads_;
  return clip_text_;
}

std::expected<void, std::string> MemoryPlatform::set_clipboard_text(const std::string& text) {
  auto lock = clip_lock(true, true);
  // As on a real clipboard, new content of one kind replaces the others; the image and file writes
  // do the same.
  clip_text_ = text;
  clip_image_.reset();
  clip_files_.reset();
  return {};
}

std::optional<cp::ClipImage> MemoryPlatform::clipboard_image() {
  auto lock = clip_lock(false, false);
  return clip_image_;
}

std::expected<void, std::string> MemoryPlatform::set_clipboard_image(uint64_t width, uint64_t height,
                                                                     std::vector<uint8_t> rgba) {
  auto lock = clip_lock(false, true);
  clip_image_ = cp::ClipImage{width, height, std::move(rgba)};
  clip_text_.reset();
  clip_files_.reset();
  return {};
}

std::optional<std::vector<std::string>> MemoryPlatform::clipboard_files() {
  auto lock = clip_lock(false, false);
  ++clip_file_reads_;
  return clip_files_;
}

std::expected<void, std::string> MemoryPlatform::set_clipboard_files(const std::vector<std::string>& paths) {
  auto lock = clip_lock(false, true);
  clip_files_ = paths;
  clip_text_.reset();
  clip_image_.reset();
  return {};
}

std::vector<cp::DisplayMode> MemoryPlatform::display_modes(uint32_t screen) {
  std::unique_lock lock(mutex_);
  // Parking gives up the mutex, so the screens and modes read below are those in force after the
  // release.
  modes_gate_.pass(lock);
  if (screens_.empty()) return {};
  return modes_[index(screen)];
}

std::expected<void, std::string> MemoryPlatform::set_display_mode(uint32_t screen, uint32_t width,
                                                                  uint32_t height) {
  std::lock_guard lock(mutex_);
  // Logs the attempt before any check, for example "set 0 1280x720". mode_changes_ gets only
  // changes that took effect, with the index actually used.
  mode_calls_.push_back("set " + std::to_string(screen) + " " + std::to_string(width) + "x" +
                        std::to_string(height));
  if (screens_.empty()) return std::unexpected("no display");
  auto i = index(screen);
  const auto& modes = modes_[i];
  // A screen accepts only modes given through set_modes(), so a new one refuses all changes, even
  // to its present size.
  if (std::find(modes.begin(), modes.end(), cp::DisplayMode{width, height}) == modes.end())
    return std::unexpected("mode not available");
  auto& s = screens_[i];
  // Only the first change saves the size. Going from 1920x1080 to 1280x720 and then 1024x768 still
  // restores 1920x1080.
  if (!original_[i]) original_[i] = cp::DisplayMode{s.w, s.h};
  s.w = width;
  s.h = height;
  mode_changes_.push_back({i, {width, height}});
  return {};
}

void MemoryPlatform::restore_display_mode(uint32_t screen) {
  std::lock_guard lock(mutex_);
  mode_calls_.push_back("restore " + std::to_string(screen));
  if (screens_.empty()) return;
  auto i = index(screen);
  // Without an earlier change the call is logged but changes nothing.
  if (!original_[i]) return;
  screens_[i].w = original_[i]->first;
  screens_[i].h = original_[i]->second;
  mode_changes_.push_back({i, *original_[i]});
  // Forgetting the size makes a second restore do nothing and lets the next change save a new one.
  original_[i].reset();
}

std::expected<void, std::string> MemoryPlatform::hide() {
  // Counts attempts, including those that fail below.
  ++hide_calls_;
  {
    std::lock_guard lock(mutex_);
    // The reason is copied, not moved, so hiding goes on failing until the test clears it.
    if (hide_failure_) return std::unexpected(*hide_failure_);
  }
  ++wallpaper_hidden_;
  return {};
}

// Balances one successful hide(); a failed one raised nothing and needs no restore.
void MemoryPlatform::restore() { --wallpaper_hidden_; }

std::optional<std::string> MemoryPlatform::host_state() {
  std::lock_guard lock(mutex_);
  return host_state_;
}

nlohmann::json MemoryPlatform::report() {
  // Counted before the gate, so a test can see that a report has begun while it is still parked.
  ++diagnostics_calls_;
  std::unique_lock lock(mutex_);
  diagnostics_gate_.pass(lock);
  // The nested braces become objects: {"os":{"family":"memory"}}.
  return nlohmann::json::object({{"os", {{"family", "memory"}}}});
}

}  // namespace vxr::test
