// Handing freed heap memory back to the system.
//
// glibc keeps the pages of freed blocks in the arena of the thread that
// allocated them, and gives back only what lies at an arena's top. A
// session's short-lived bulk (the encoder's pictures, frame buffers) is
// spread over the arenas of threads that come and go with sessions, so
// without a hand-back what every session freed stays resident.
//
// Thread contract: any thread; it locks each arena in turn, so call it once
// a burst of frees is over (a session's end), not on a hot path.
#pragma once

namespace vxr::core::runtime {

// Returns the free pages of every heap arena to the system.
void give_back_freed_memory();

}  // namespace vxr::core::runtime
