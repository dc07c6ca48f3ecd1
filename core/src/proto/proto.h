// The wire types of the host: the permission set and quality mode, the
// signalling messages, and the messages of the "control" channel. The
// "clip-bin" channel's messages and file entries live in clipxfer.h.
#pragma once

#include "proto/host_msg.h"    // IWYU pragma: export
#include "proto/perm.h"        // IWYU pragma: export
#include "proto/signalling.h"  // IWYU pragma: export
#include "proto/viewer_msg.h"  // IWYU pragma: export
