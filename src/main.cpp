// vexlin-remote: the process entry.
#include "app/product.h"
#include "shell/run.h"

#include <csignal>
#include <cstdio>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer builds: Qt WebEngine's own code frees some objects with a
// smaller sized delete than they were made with, and leaves its allocations
// to the end of the process; neither is this program's to mend.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0:detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  // Writing to a closed connection reports an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %.*s\n", vxr::app::kProductName.data(),
                static_cast<int>(vxr::app::kAppVersion.size()), vxr::app::kAppVersion.data());
    return 0;
  }
  return vxr::shell::run(argc, argv);
}
