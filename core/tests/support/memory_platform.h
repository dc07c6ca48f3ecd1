// An in-memory Platform for tests of the modules above the platform layer:
// scripted screens and frames, recorded injections and a memory clipboard;
// it also stands in for the desktop picture and the diagnostics report the
// host hands its sessions. Thread-safe like the real ones.
#pragma once

#include "platform/platform.h"
#include "session/host_services.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vxr::test {

// What a test shuts to keep the calls behind it waiting, then opens again.
// The gate goes with a mutex of its owner's: a call passes with that mutex
// locked and waits there while the gate is shut.
class CallGate {
 public:
  explicit CallGate(std::mutex& mutex) : mutex_(mutex) {}
  void hold();
  void release();
  // How many calls are waiting at the gate now.
  int waiting() const;
  // Returns once the gate is open; `lock` holds the gate's mutex.
  void pass(std::unique_lock<std::mutex>& lock);

 private:
  std::mutex& mutex_;
  std::condition_variable open_;
  bool held_ = false;
  int waiting_ = 0;
};

class MemoryPlatform : public core::platform::Platform,
                       public core::platform::Clipboard,
                       public std::enable_shared_from_this<MemoryPlatform>,
                       public core::session::DesktopPicture,
                       public core::session::Diagnostics {
 public:
  using Frame = core::platform::Frame;

  MemoryPlatform();

  // ---- scripting ----
  void set_screens(std::vector<core::platform::Screen> screens);
  void set_modes(uint32_t screen, std::vector<core::platform::DisplayMode> modes);
  void set_host_state(std::optional<std::string> state);
  void set_own_window(bool hit);
  void fail_next_capture(std::string error);
  // What running captures report as the error that ended them (none: alive).
  void set_capture_error(std::optional<std::string> error);
  void set_combined(std::optional<core::platform::Screen> screen);
  // Every hide fails with `error` while set.
  void fail_hide_wallpaper(std::optional<std::string> error);
  // While held, report() waits for release_diagnostics().
  void hold_diagnostics();
  void release_diagnostics();
  // While held, display_modes() waits for release_modes(), as the mode list
  // of a busy X server does; modes_waiting() counts the calls waiting now.
  void hold_modes();
  void release_modes();
  int modes_waiting() const;
  // While held, every read and write of the clipboard (text, picture, file
  // list) waits for release_clipboard(), as a desktop clipboard does while
  // its thread is busy; hold_clipboard_text() holds the text's reads and
  // writes only, hold_clipboard_writes() every write only (a put still under
  // way while reads answer). clipboard_waiting() counts the calls waiting
  // now, clipboard_text_reads() and clipboard_file_reads() the text and file
  // list reads answered.
  void hold_clipboard();
  void hold_clipboard_text();
  void hold_clipboard_writes();
  void release_clipboard();
  int clipboard_waiting() const;
  int clipboard_text_reads() const;
  int clipboard_file_reads() const;
  // Delivers `frame` to every running capture's sink (as the capture thread would).
  void push_frame(const Frame& frame);
  // A frame of the given size, as the capture hands it over: a BGRX picture
  // of one grey.
  static Frame make_frame(uint32_t width, uint32_t height, uint8_t grey = 128);

  // ---- observation ----
  std::vector<core::platform::InputEvent> injected() const;
  size_t captures_running() const;
  struct CaptureRequest {
    uint32_t screen, fps, max_width;
    bool prepared;  // started with what prepare_capture readied for this screen
  };
  std::vector<CaptureRequest> capture_requests() const;
  // The screens prepare_capture was asked for, in order.
  std::vector<uint32_t> prepared_captures() const;
  std::vector<std::pair<uint32_t, core::platform::DisplayMode>> mode_changes() const;
  int wallpaper_hidden() const { return wallpaper_hidden_; }
  int hide_calls() const { return hide_calls_; }
  // Every set_display_mode and restore_display_mode call, effective or not:
  // "set 0 1280x720", "restore 1".
  std::vector<std::string> mode_calls() const;
  int diagnostics_calls() const { return diagnostics_calls_; }
  int wakes() const { return wakes_; }

  // The services a session gets from its host: `platform` but the input
  // report (none unless given).
  static core::session::HostServices services(
      const std::shared_ptr<MemoryPlatform>& platform,
      std::shared_ptr<core::session::InputReport> report = nullptr);

  // ---- Platform ----
  std::vector<core::platform::Screen> screens() override;
  std::expected<core::platform::CaptureHandle, std::string> start_capture(
      uint32_t screen, uint32_t fps, uint32_t max_width, core::platform::FrameSink sink) override;
  core::platform::PreparedCaptureRef prepare_capture(uint32_t screen) override;
  std::expected<core::platform::CaptureHandle, std::string> start_prepared_capture(
      uint32_t screen, uint32_t fps, uint32_t max_width, core::platform::FrameSink sink,
      core::platform::PreparedCaptureRef prepared) override;
  // Records the event unless a target check finds the own window (set_own_window).
  void begin_input() override { ++inputs_open_; }
  void end_input() override { --inputs_open_; }
  // Sessions between begin_input and end_input.
  int inputs_open() const { return inputs_open_.load(); }
  core::platform::InjectResult inject(uint32_t screen, const core::platform::InputEvent& event,
                                      core::platform::InjectCheck check) override;
  // Itself: the memory clipboard is the platform's own.
  std::shared_ptr<core::platform::Clipboard> clipboard() override;
  std::optional<std::string> clipboard_text() override;
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override;
  std::vector<std::string> missing_permissions() override { return {}; }
  std::optional<core::platform::Screen> combined_screen() override;
  std::optional<core::platform::ClipImage> clipboard_image() override;
  std::expected<void, std::string> set_clipboard_image(uint64_t width, uint64_t height,
                                                       std::vector<uint8_t> rgba) override;
  std::optional<std::vector<std::string>> clipboard_files() override;
  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths) override;
  std::vector<core::platform::DisplayMode> display_modes(uint32_t screen) override;
  std::expected<void, std::string> set_display_mode(uint32_t screen, uint32_t width,
                                                    uint32_t height) override;
  void restore_display_mode(uint32_t screen) override;
  std::optional<std::string> host_state() override;
  void wake_display() override { ++wakes_; }
  bool supports_cad() override { return false; }
  std::expected<void, std::string> send_cad() override { return std::unexpected("unsupported"); }

  // ---- the desktop picture and the diagnostics report ----
  std::expected<void, std::string> hide() override;
  void restore() override;
  nlohmann::json report() override;

 private:
  struct Capture;
  class Handle;
  uint32_t index(uint32_t screen) const;  // beyond the list → 0

  mutable std::mutex mutex_;
  std::vector<core::platform::Screen> screens_;
  std::vector<std::vector<core::platform::DisplayMode>> modes_;
  std::vector<std::optional<core::platform::DisplayMode>> original_;
  std::vector<std::pair<uint32_t, core::platform::DisplayMode>> mode_changes_;
  std::optional<std::string> host_state_;
  bool own_window_ = false;
  std::optional<std::string> capture_failure_;
  std::vector<std::shared_ptr<Capture>> captures_;
  std::vector<CaptureRequest> capture_requests_;
  std::vector<uint32_t> prepared_captures_;
  std::expected<core::platform::CaptureHandle, std::string> start(uint32_t screen, uint32_t fps,
                                                                  uint32_t max_width,
                                                                  core::platform::FrameSink sink,
                                                                  bool prepared);
  std::vector<core::platform::InputEvent> injected_;
  std::optional<std::string> capture_error_;
  std::optional<core::platform::Screen> combined_;
  std::optional<std::string> hide_failure_;
  std::vector<std::string> mode_calls_;
  CallGate diagnostics_gate_{mutex_};
  CallGate modes_gate_{mutex_};

  mutable std::mutex clip_mutex_;
  std::optional<std::string> clip_text_;
  std::optional<core::platform::ClipImage> clip_image_;
  std::optional<std::vector<std::string>> clip_files_;
  CallGate clip_gate_{clip_mutex_};
  CallGate clip_text_gate_{clip_mutex_};
  CallGate clip_write_gate_{clip_mutex_};
  int clip_text_reads_ = 0;
  int clip_file_reads_ = 0;
  // Locks the clipboard for a read or a write of the text or of something
  // else once that is not held.
  std::unique_lock<std::mutex> clip_lock(bool text, bool write);

  std::atomic<int> wallpaper_hidden_{0};
  std::atomic<int> wakes_{0};
  std::atomic<int> hide_calls_{0};
  std::atomic<int> diagnostics_calls_{0};
  std::atomic<int> inputs_open_{0};
};

}  // namespace vxr::test
