// The application's ports as the desktop program fills them: Qt's event
// loop, the settings file on disk, the viewer windows, and core hosts on
// X11 with Qt's clipboard and the session engine.
#pragma once

#include "app/app.h"
#include "host/host.h"
#include "platform/x11/platform_x11.h"

#include <chrono>
#include <memory>

namespace vxr::shell {

// Posts to and quits the QCoreApplication's loop.
std::shared_ptr<app::MainLoop> qt_main_loop();

// config::save_config.
std::shared_ptr<app::SettingsFile> settings_file();

// app::open_viewer_window without quality or message.
std::shared_ptr<app::ViewerOpener> viewer_windows();

// Hosts on the X11 platform with `clipboard`. The WebRTC stack and the
// session engine are made once, when a host first needs them; a creation
// that failed is tried again at the host's next incoming request (a test
// instance can make the first VXR_DEMO_WEBRTC_FAIL of them fail). The
// engine's tasks run on `executor` and its blocking work on `pool`.
class X11Hosts : public app::HostStarter {
 public:
  // Blocks until the engine's encoder threads have all ended or `limit` has
  // passed; true when none is left. Their last step posts to the executor:
  // called before the executor goes.
  virtual bool wait_for_encoders(std::chrono::milliseconds limit) = 0;
};
std::shared_ptr<X11Hosts> x11_hosts(core::runtime::Executor executor,
                                    std::shared_ptr<core::runtime::BlockingPool> pool, bool test_instance,
                                    std::shared_ptr<core::platform::Clipboard> clipboard,
                                    std::shared_ptr<core::host::RemoteInputStamp> remote_input);

}  // namespace vxr::shell
