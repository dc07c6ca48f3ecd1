// vexlin-remote: the process entry.
#include "app/product.h"
#include "shell/run.h"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer builds: Qt WebEngine's own code frees some objects with a
// smaller sized delete than they were made with, and leaves its allocations
// to the end of the process; neither is this program's to mend.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0:detect_leaks=0";
}
#endif

namespace {

// A program started without a terminal (from the desktop, autostart, another
// program) leads a session of its own. Where the kernel groups processes by
// session for scheduling (autogroup, Debian's default), the desktop's other
// programs then share the processor with this one as a group instead of
// each busy process of theirs against each thread of ours, which is what
// held the video back while a browser or a player ran beside it. Started
// from a terminal, it stays in the terminal's session (Ctrl-C, hang-up);
// a process group leader cannot make a session and stays where it is.
void lead_own_session() {
  if (isatty(STDIN_FILENO) || isatty(STDOUT_FILENO) || isatty(STDERR_FILENO)) return;
  (void)setsid();
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed connection reports an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %.*s\n", vxr::app::kProductName.data(),
                static_cast<int>(vxr::app::kAppVersion.size()), vxr::app::kAppVersion.data());
    return 0;
  }
  lead_own_session();
  return vxr::shell::run(argc, argv);
}
