// The X11 platform's clipboard: the one the application hands in, with what
// the platform promises on top. Calls are serialised; pictures whose bytes
// are not width·height·4 are neither read nor written; an empty file list
// reads as none; a file list is written as absolute paths, empty ones left
// out, and one with no path left is not written at all; each failed write is
// logged. Without a handed-in clipboard it reads none and writes nothing.
//
// Thread contract: any method from any thread; one call at a time reaches
// the handed-in clipboard.
#pragma once

#include "platform/platform.h"

#include <memory>

namespace vxr::core::platform_x11 {

std::shared_ptr<platform::Clipboard> checked_clipboard(std::shared_ptr<platform::Clipboard> inner);

}  // namespace vxr::core::platform_x11
