// The GUI thread as the core sees it: the poster of work only that thread may
// do (the desktop picture, the windows) and the system clipboard handed to
// the X11 platform (Qt's QClipboard, used only on the GUI thread; pool
// threads hand their work over and wait a bounded time for the GUI thread to
// take it).
#pragma once

#include "platform/platform.h"
#include "runtime/main_thread.h"

#include <memory>

namespace vxr::shell {

// Posts to the GUI thread of the running QApplication.
core::runtime::MainThread gui_main_thread();

std::shared_ptr<core::platform::Clipboard> make_qt_clipboard();

}  // namespace vxr::shell
