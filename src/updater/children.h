// The child processes of this process, and their end before the program
// replaces itself: a child the leaving program did not wait for stays
// unreaped (a zombie) for the new program's whole run, since the new one
// knows nothing of it. The web engine's helper processes are such children;
// they end only once their socket closes, which the exec itself does.
//
// Plain blocking functions, any thread; `end_children` only when nothing
// else of this process waits for its children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace vxr::app::updater {

// The IDs of this process's children, ended or not (read from /proc).
std::vector<pid_t> child_processes();

// Reaps every child that has ended, asks the others to end (SIGTERM), reaps
// them as they do, and after `grace` kills and reaps what is left. Returns
// how many children were reaped.
size_t end_children(std::chrono::milliseconds grace);

}  // namespace vxr::app::updater
